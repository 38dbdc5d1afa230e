// Route prefixes as the router matches them.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vardune::spec {

/// The normalised form of a route prefix: white space trimmed, every trailing "/" removed, and
/// "/" when nothing is left. A prefix must begin with "/"; otherwise fails with
/// "Route prefix \"{}\" must start with /" quoting `text` as given.
Result<std::string> normalize_prefix(std::string_view text);

}  // namespace vardune::spec

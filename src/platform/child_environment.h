// What of this program's environment a child program gets: all of it but the variables that hold
// a secret of ours. VARDUNE_TOKEN links the device to its account; a browser, a clipboard tool,
// a dialog or the service manager that got it would hand it on to everything they start later.
#pragma once

#include <string_view>

namespace vardune::platform {

/// The variables that no child gets.
inline constexpr std::string_view kWithheldFromChildren[] = {"VARDUNE_TOKEN"};

/// Whether the environment entry `entry` ("NAME=value", or a bare name) stays with this program
/// instead of going to a child. With `names_ignore_case` names compare as Windows compares them,
/// whatever their case ("vardune_token" is the same variable there). The name ends at the first
/// "=" after its first character: Windows' hidden entries ("=C:=C:\\dir") begin with one.
bool withheld_from_children(std::string_view entry, bool names_ignore_case);

}  // namespace vardune::platform

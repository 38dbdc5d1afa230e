// Percent-decoding of link pieces, as browsers and link builders write them.
#pragma once

#include <string>
#include <string_view>

namespace vardune::auth {

/// "%" and two hex digits become the byte they encode, "+" a blank; everything else is copied,
/// a "%" without two hex digits after it included. Bytes that are not UTF-8 afterwards become
/// U+FFFD. Never fails.
std::string percent_decode(std::string_view text);

}  // namespace vardune::auth

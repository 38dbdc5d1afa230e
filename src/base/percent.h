// Percent-decoding of link text: the "server" piece of a share link's query and of an invite
// link. Shared by both link parsers so that they read the same text the same way.
#pragma once

#include <string>
#include <string_view>

namespace vardune {

/// Decodes "%XX" escapes and '+' (a blank). The two characters after a '%' are read as a
/// hexadecimal number the way a standard integer parser reads them: two hex digits of either
/// case, or '+' and one hex digit ("%+A" is the byte 0x0A). A '%' without that after it stays
/// as it is. Byte sequences that are not UTF-8 afterwards become U+FFFD, one per maximal
/// ill-formed part. Never fails.
std::string percent_decode(std::string_view text);

}  // namespace vardune

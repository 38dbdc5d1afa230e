// Unicode helpers for UTF-8 text: validation, trimming by the White_Space property, full case
// mapping, and terminal display width.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vardune::unicode {

/// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view text);

/// Decodes the code point that starts at `pos` and advances `pos` past it. A byte that does not
/// start a well-formed sequence yields U+FFFD and advances by one.
char32_t next_code_point(std::string_view text, std::size_t& pos);

/// Appends the UTF-8 form of `cp`.
void append_utf8(std::string& out, char32_t cp);

/// True for the code points of Unicode's White_Space property.
bool is_white_space(char32_t cp);

/// `text` without leading and trailing White_Space characters.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

/// Full case mapping: one code point may become several ("ß" upper-cases to "SS").
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);

/// Columns that `text` takes on a terminal: two for wide and full-width characters, none for
/// combining marks and format characters, one for everything else.
std::size_t display_width(std::string_view text);
std::size_t display_width(char32_t cp);

}  // namespace vardune::unicode

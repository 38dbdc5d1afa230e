/*
 * Validates, decodes and re-encodes UTF-8, and builds white-space trimming, case mapping and
 * display width on top of that. sequence_length is the one check of well-formedness;
 * next_code_point decodes through it and turns each malformed byte into one U+FFFD, and every walk
 * over text goes through next_code_point, so malformed input is never rejected there, only
 * replaced. Case mappings and width ranges come from tables in case_tables.h, searched by binary
 * search, so each table must stay sorted by its first code point.
 */
#include "base/unicode.h"

#include <algorithm>

#include "base/case_tables.h"

namespace vardune::unicode {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of a well-formed sequence at `pos`, or 0.
std::size_t sequence_length(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  const std::size_t left = s.size() - pos;
  if (b0 < 0x80) return 1;
  // Bounds-checked, so a sequence cut short by the end of the text gives 0 instead of reading past
  // it.
  auto cont = [&](std::size_t i) { return i < left && (byte(pos + i) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // Guards the read of b1 just below; the later continuation bytes are checked by cont.
    if (left < 2) return 0;
    const unsigned char b1 = byte(pos + 1);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 2) return 0;
    const unsigned char b1 = byte(pos + 1);
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // past U+10FFFF
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Binary search over a table sorted by `from`; nullptr when `cp` has no entry.
const detail::CaseMapping* find_mapping(const detail::CaseMapping* table, std::size_t size, char32_t cp) {
  const auto* end = table + size;
  const auto* it = std::lower_bound(table, end, cp, [](const detail::CaseMapping& m, char32_t c) { return m.from < c; });
  return it != end && it->from == cp ? it : nullptr;
}

bool in_ranges(const detail::CodeRange* table, std::size_t size, char32_t cp) {
  const auto* end = table + size;
  // Finds the first range starting after `cp`; only the range just before it can hold `cp`, and it
  // does when its `last` reaches `cp`.
  const auto* it = std::upper_bound(table, end, cp, [](char32_t c, const detail::CodeRange& r) { return c < r.first; });
  return it != table && (it - 1)->last >= cp;
}

std::string map_case(std::string_view text, const detail::CaseMapping* table, std::size_t size) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = next_code_point(text, pos);
    // ASCII skips the table: only the two case tables are recognised by pointer here and mapped by
    // arithmetic, so any other table leaves ASCII unchanged.
    const auto* m = cp < 0x80 ? nullptr : find_mapping(table, size, cp);
    if (cp < 0x80) {
      char c = static_cast<char>(cp);
      if (table == detail::kUpper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (table == detail::kLower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      out.push_back(c);
    } else if (m) {
      // A zero in `to` marks an unused slot, so a mapping may expand to fewer code points than the
      // array holds.
      for (char32_t to : m->to) {
        if (to != 0) append_utf8(out, to);
      }
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t n = sequence_length(text, pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

// Expects `pos` inside the text. Example: bytes C3 A9 give ((0xC3 & 0x1F) << 6) | (0xA9 & 0x3F) =
// 0xC0 | 0x29 = U+00E9, and `pos` moves by 2.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const std::size_t n = sequence_length(text, pos);
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i])); };
  char32_t cp = kReplacement;
  switch (n) {
    case 1: cp = b(0); break;
    case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    case 4: cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
    default: break;
  }
  // Malformed input advances one byte, so every bad byte yields its own U+FFFD and loops always
  // make progress.
  pos += n == 0 ? 1 : n;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF cannot be encoded, so they are written as U+FFFD.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_white_space(next_code_point(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  // Walk forward, remembering where the last non-space code point ended.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (!is_white_space(next_code_point(text, pos))) end = pos;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string to_upper(std::string_view text) { return map_case(text, detail::kUpper, detail::kUpper_size); }

std::string to_lower(std::string_view text) { return map_case(text, detail::kLower, detail::kLower_size); }

std::size_t display_width(char32_t cp) {
  // C0 controls and DEL take no columns, nor do the C1 controls below U+00A0.
  if (cp < 0x7F) return cp >= 0x20 ? 1 : 0;
  if (cp < 0xA0) return 0;
  // Zero width is checked first, so a code point in both tables counts as 0.
  if (in_ranges(detail::kZeroWidth, detail::kZeroWidth_size, cp)) return 0;
  return in_ranges(detail::kWide, detail::kWide_size, cp) ? 2 : 1;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t pos = 0; pos < text.size();) width += display_width(next_code_point(text, pos));
  return width;
}

}  // namespace vardune::unicode

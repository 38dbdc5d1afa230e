/*
 * Turns percent-escaped link text into bytes, then repairs them as UTF-8. percent_decode gathers
 * the bytes through escaped_byte and hex_digit. replace_invalid_utf8 returns valid text as it is;
 * otherwise it walks the bytes with utf8_sequence, copying each well-formed sequence and writing
 * one U+FFFD for each ill-formed run.
 */
#include "base/percent.h"

#include <optional>

#include "base/unicode.h"

namespace vardune {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// The byte that the two characters after a '%' encode, if they are a hex number.
std::optional<unsigned char> escaped_byte(char a, char b) {
  // A '+' in the high place reads as a sign, so only the low digit counts: "%+A" gives the byte
  // 0x0A.
  if (a == '+') {
    const int low = hex_digit(b);
    if (low < 0) return std::nullopt;
    return static_cast<unsigned char>(low);
  }
  const int high = hex_digit(a);
  const int low = hex_digit(b);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<unsigned char>(high * 16 + low);
}

/// Length of the well-formed UTF-8 sequence at `pos`, or of the maximal prefix of one that
/// could still have become well-formed (at least 1) when `ok` comes back false.
std::size_t utf8_sequence(std::string_view s, std::size_t pos, bool& ok) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = at(pos);
  ok = false;
  if (lead < 0x80) {
    ok = true;
    return 1;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // The narrower second-byte ranges reject overlong forms after E0 and F0, surrogates after ED,
    // and code points past U+10FFFF after F4.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 and up never lead a sequence: one byte, not ok.
    return 1;
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (pos + len >= s.size()) return len;
    const unsigned char c = at(pos + len);
    // A broken or truncated sequence ends before the byte that broke it, so that byte starts the
    // next scan: E2 82 41 returns 2, one U+FFFD replaces E2 82, and 41 is kept.
    if (c < lo || c > hi) return len;
    lo = 0x80;
    hi = 0xBF;
    ++len;
  }
  ok = true;
  return len;
}

std::string replace_invalid_utf8(std::string bytes) {
  if (unicode::is_valid_utf8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t pos = 0; pos < bytes.size();) {
    bool ok = false;
    const std::size_t len = utf8_sequence(bytes, pos, ok);
    if (ok) {
      out.append(bytes, pos, len);
    } else {
      out += "\xEF\xBF\xBD";
    }
    pos += len;
  }
  return out;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      if (auto byte = escaped_byte(text[i + 1], text[i + 2])) {
        bytes.push_back(static_cast<char>(*byte));
        i += 2;
        continue;
      }
    }
    bytes.push_back(c == '+' ? ' ' : c);
  }
  return replace_invalid_utf8(std::move(bytes));
}

}  // namespace vardune

/*
 * Reads JSON from a borrowed string_view `s_` by moving the byte index `i_` forward, one value at
 * a time, and throws a Failure carrying a line and column on the first malformed or unexpected
 * byte. Each typed reader skips white space, looks at the next byte and either reads its value or
 * builds an "invalid type" error by reading whatever scalar is there so the message can name it.
 * `record` sends an array to `read_array` and an object to `read_object`; both call the caller's
 * `field(i)` with the cursor on field i's value. Unknown keys are checked and passed over by the
 * iterative `skip_value`. Numbers are read into a tagged Number, and `float_text` prints floats
 * for messages.
 */
#include "base/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "base/unicode.h"

namespace vardune::json {
namespace {

/// Floats as the messages show them: every integer digit written out (no exponent), the
/// shortest digits that read back the same, and ".0" when there is no fraction.
std::string float_text(double value) {
  // NaN and infinities cannot come from JSON text, but they still get fixed spellings here because
  // to_chars would give other text for them.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // The scientific form gives the shortest digits that read back the same value as one mantissa
  // and one exponent; the code below moves the decimal point by that exponent.
  const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const auto e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  // from_chars does not accept a leading '+', so it is skipped; scientific output always has a
  // sign after 'e'.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  std::string out;
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // For example 1.5e-3 gives digits "15" and point -2, so the first branch writes "0.0015". 1e+20
  // gives point 21, so the second branch pads to twenty zeros and adds ".0". 1.2345e+02 gives
  // point 3, so the third branch writes "123.45".
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

/// The decimal exponent of the first significant digit of a well-formed number text without
/// sign; tells an overflowing number from an underflowing one.
long long decimal_magnitude(std::string_view text) {
  const auto e = text.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t k = e + 1;
    const bool negative = text[k] == '-';
    if (text[k] == '+' || text[k] == '-') ++k;
    // The clamp keeps a very long exponent from overflowing long long; only the sign of the result
    // matters to the caller.
    for (; k < text.size(); ++k) exponent = std::min(exponent * 10 + (text[k] - '0'), 1'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  const std::string_view mantissa = text.substr(0, e);
  const auto point = std::min(mantissa.find('.'), mantissa.size());
  const auto first = mantissa.find_first_not_of("0.");
  // An all-zero mantissa such as "0.000e999" has no first digit; the smallest long long puts it on
  // the underflow side.
  if (first == std::string_view::npos) return std::numeric_limits<long long>::min();
  // For "123e400", point is 3 and first is 0, so position is 2 and the result is 402. For
  // "0.00012e-5", point is 1 and first is 5, so position is -4 and the result is -9.
  const long long position = first < point ? static_cast<long long>(point - first) - 1
                                           : -static_cast<long long>(first - point);
  return exponent + position;
}

}  // namespace

/// A number as read: a non-negative integer, a negative integer, or anything else as a float.
struct Reader::Number {
  // Only the field that matches `kind` is set; the other two stay zero.
  enum Kind { kUnsigned, kSigned, kFloat } kind = kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};


std::string with_elements(std::string_view name, std::size_t count) {
  return std::string(name) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

// --- positions and errors ---------------------------------------------------------------------

Failure Reader::error_at(std::string message, std::size_t index) const {
  const std::string_view before = s_.substr(0, index);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const auto last_break = before.rfind('\n');
  // With "ab\ncd" and index 4 (just after reading 'c'), the line is 2 and the column is 4-2-1 = 1,
  // the 1-based column of 'c'.
  const std::size_t column = last_break == std::string_view::npos ? index : index - last_break - 1;
  return Failure{message + " at line " + std::to_string(line) + " column " + std::to_string(column)};
}

// At the last byte consumed.
Failure Reader::error(std::string message) const { return error_at(std::move(message), i_); }

// At the byte about to be read.
Failure Reader::peek_error(std::string message) const {
  // The +1 turns the unread byte at `i_` into the 1-based column that names it; at end of input it
  // is clamped to one past the last byte.
  return error_at(std::move(message), std::min(s_.size(), i_ + 1));
}

// --- bytes ------------------------------------------------------------------------------------

int Reader::peek_after_ws() {
  while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  // Only the four JSON white-space bytes are skipped; any other byte, or -1 at the end, is
  // returned unread.
  return peek();
}

static bool is_digit(int c) { return c >= '0' && c <= '9'; }

void Reader::ident(std::string_view rest) {
  for (char expected : rest) {
    const int c = next();
    if (c < 0) throw error("EOF while parsing a value");
    // The first leading letter has already been consumed by the caller, so `rest` holds only the
    // letters left; a byte that differs is reported at itself.
    if (c != static_cast<unsigned char>(expected)) throw error("expected ident");
  }
}

/// Consumes a null at the current position, if there is one.
bool Reader::null_here() {
  const int c = peek_after_ws();
  // EOF is reported here, so the optional readers never report a missing value as a type mismatch.
  if (c < 0) throw peek_error("EOF while parsing a value");
  if (c != 'n') return false;
  ++i_;
  ident("ull");
  return true;
}

// --- strings ----------------------------------------------------------------------------------

std::uint16_t Reader::hex4() {
  // With fewer than four bytes left, the cursor moves to the end so the error points past the last
  // byte.
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    throw error("EOF while parsing a string");
  }
  std::uint16_t value = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = s_[i_ + static_cast<std::size_t>(k)];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) {
      // The cursor moves past all four digits before the throw, so an error in any of them is
      // reported at the fourth.
      i_ += 4;
      throw error("invalid escape");
    }
    // For example "00e9" adds up to 0xE9.
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  i_ += 4;
  return value;
}

void Reader::unicode_escape(std::string& out) {
  const std::uint16_t first = hex4();
  // A code unit from the low-surrogate range is refused when it comes first.
  if (first >= 0xDC00 && first <= 0xDFFF) throw error("lone leading surrogate in hex escape");
  if (first < 0xD800 || first > 0xDBFF) {
    unicode::append_utf8(out, first);
    return;
  }
  // A high surrogate needs a second escape at once; because of short-circuit evaluation, 'u' is
  // read only after a backslash.
  if (next() != '\\' || next() != 'u') throw error("unexpected end of hex escape");
  const std::uint16_t second = hex4();
  if (second < 0xDC00 || second > 0xDFFF) throw error("lone leading surrogate in hex escape");
  // For example D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  unicode::append_utf8(out, 0x10000 + ((static_cast<char32_t>(first) - 0xD800) << 10) + (second - 0xDC00));
}

/// The rest of a string whose opening quote is consumed; escapes decoded.
std::string Reader::string_body() {
  std::string out;
  for (;;) {
    const std::size_t start = i_;
    bool plain_ascii = true;
    // The run stops at a quote, a backslash, a control byte or the end. Those are the only bytes
    // that need handling, so everything before them is copied as one block.
    while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) {
      plain_ascii = plain_ascii && static_cast<unsigned char>(s_[i_]) < 0x80;
      ++i_;
    }
    const std::string_view run = s_.substr(start, i_ - start);
    // A string is text: a byte that does not belong to well-formed UTF-8 is refused where it stands.
    if (!plain_ascii) {
      for (std::size_t pos = 0; pos < run.size();) {
        const std::size_t at = pos;
        // A one-byte step that decodes to U+FFFD is taken as a byte outside well-formed UTF-8. The
        // +1 makes the column name that byte, as `error` does for a byte just read.
        if (unicode::next_code_point(run, pos) == 0xFFFD && pos - at == 1) {
          throw error_at("invalid unicode code point", start + at + 1);
        }
      }
    }
    out.append(run);
    const int c = next();
    if (c < 0) throw error("EOF while parsing a string");
    if (c == '"') return out;
    // A control byte below 0x20 ends the run, and only a quote or a backslash may end a run
    // legally.
    if (c != '\\') throw error("control character (\\u0000-\\u001F) found while parsing a string");
    const int escape = next();
    switch (escape) {
      case -1: throw error("EOF while parsing a string");
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': unicode_escape(out); break;
      default: throw error("invalid escape");
    }
  }
}

// --- numbers ----------------------------------------------------------------------------------

void Reader::digits() {
  while (is_digit(peek())) ++i_;
}

/// Reads a number whose "-" (if any) is consumed. `start` is where its text begins.
Reader::Number Reader::number(bool positive, std::size_t start) {
  const int first = next();
  if (first < 0) throw error("EOF while parsing a value");
  std::uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    // A leading zero must stand alone, so "01" is refused at the second digit.
    if (is_digit(peek())) throw peek_error("invalid number");
  } else if (is_digit(first)) {
    significand = static_cast<std::uint64_t>(first - '0');
    while (is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      // This is the test for significand*10 + digit > UINT64_MAX without overflowing. After it
      // trips, later digits are still read but no longer added, and the whole text is parsed again
      // as a float.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++i_;
    }
  } else {
    throw error("invalid number");
  }
  bool is_float = overflow;
  if (peek() == '.') {
    ++i_;
    // A point must be followed by at least one digit, so "1." and "1.e5" are refused.
    if (!is_digit(peek())) throw peek_error(peek() < 0 ? "EOF while parsing a value" : "invalid number");
    digits();
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++i_;
    if (peek() == '+' || peek() == '-') ++i_;
    const int c = next();
    if (c < 0) throw error("EOF while parsing a value");
    if (!is_digit(c)) throw error("invalid number");
    digits();
    is_float = true;
  }
  Number n;
  if (is_float) {
    n.kind = Number::kFloat;
    const std::string_view text = s_.substr(start, i_ - start);
    // The sign is left off so `decimal_magnitude` gets text without a sign, and the value is
    // negated afterwards.
    const std::string_view unsigned_text = positive ? text : text.substr(1);
    const auto [ptr, ec] = std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), n.f,
                                           std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
      // Too small rounds to zero; too large has no float at all.
      if (decimal_magnitude(unsigned_text) > 0) throw error("number out of range");
      n.f = 0;
    }
    if (!positive) n.f = -n.f;
  } else if (positive) {
    n.u = significand;
  } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
    // "-0" and integers below the 64-bit range are floats.
    n.kind = Number::kFloat;
    n.f = -static_cast<double>(significand);
  } else {
    n.kind = Number::kSigned;
    // A significand of exactly 2^63 becomes INT64_MIN through unsigned wrap-around, so
    // "-9223372036854775808" stays an integer.
    n.i = static_cast<std::int64_t>(0 - significand);
  }
  return n;
}

Reader::Number Reader::number_at_peek() {
  // `start` is taken before the '-', so a float's text includes its sign for `number` to strip.
  const std::size_t start = i_;
  if (peek() == '-') {
    ++i_;
    return number(false, start);
  }
  return number(true, start);
}

std::string Reader::number_text(const Number& n) {
  switch (n.kind) {
    case Number::kUnsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::kSigned: return "integer `" + std::to_string(n.i) + "`";
    case Number::kFloat: return "floating point `" + float_text(n.f) + "`";
  }
  return {};
}

// --- typed values -------------------------------------------------------------------------------

/// The error for a value that is not of the expected type, naming what was found. Scalars are
/// consumed first, so the position is their last byte.
Failure Reader::invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    // Each scalar is consumed before it is named, so a malformed one throws its own syntax error
    // instead of the type error.
    case 'n': ++i_; ident("ull"); found = "null"; break;
    case 't': ++i_; ident("rue"); found = "boolean `true`"; break;
    case 'f': ++i_; ident("alse"); found = "boolean `false`"; break;
    case '"': ++i_; found = "string " + quoted_for_message(string_body()); break;
    // Containers are not consumed, so the error position stays just before the bracket.
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (peek() == '-' || is_digit(peek())) {
        found = number_text(number_at_peek());
        break;
      }
      return peek_error("expected value");
  }
  // The Failure is returned rather than thrown, so callers write `throw invalid_type(...)`.
  return error("invalid type: " + found + ", expected " + std::string(expected));
}

std::string Reader::string() {
  const int c = peek_after_ws();
  if (c < 0) throw peek_error("EOF while parsing a value");
  if (c != '"') throw invalid_type("a string");
  ++i_;
  return string_body();
}

std::optional<std::string> Reader::optional_string() {
  if (null_here()) return std::nullopt;
  return string();
}

bool Reader::boolean() {
  const int c = peek_after_ws();
  if (c < 0) throw peek_error("EOF while parsing a value");
  if (c == 't') {
    ++i_;
    ident("rue");
    return true;
  }
  if (c == 'f') {
    ++i_;
    ident("alse");
    return false;
  }
  throw invalid_type("a boolean");
}

std::uint64_t Reader::unsigned64() {
  const int c = peek_after_ws();
  if (c < 0) throw peek_error("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) throw invalid_type("u64");
  const Number n = number_at_peek();
  if (n.kind == Number::kUnsigned) return n.u;
  // A negative integer such as "-1" is a wrong value for u64. Any float, including "-0" and
  // integers past 2^64-1, is a wrong type.
  if (n.kind == Number::kSigned) throw error("invalid value: " + number_text(n) + ", expected u64");
  throw error("invalid type: " + number_text(n) + ", expected u64");
}

std::optional<std::uint64_t> Reader::optional_unsigned64() {
  if (null_here()) return std::nullopt;
  return unsigned64();
}

// `element` must read exactly one value at the cursor; the commas and the brackets are handled
// here.
void Reader::list(const std::function<void()>& element) {
  const int c = peek_after_ws();
  if (c < 0) throw peek_error("EOF while parsing a value");
  if (c != '[') throw invalid_type("a sequence");
  ++i_;
  bool first = true;
  for (;;) {
    int d = peek_after_ws();
    if (d < 0) throw peek_error("EOF while parsing a list");
    if (d == ']') break;
    if (!first) {
      if (d != ',') throw peek_error("expected `,` or `]`");
      ++i_;
      d = peek_after_ws();
      // "[1,]" is refused at the bracket that follows the comma.
      if (d == ']') throw peek_error("trailing comma");
      if (d < 0) throw peek_error("EOF while parsing a value");
    }
    first = false;
    element();
  }
  ++i_;  // the closing bracket
}

void Reader::end() {
  // peek_after_ws returns -1 only at the end, so any other byte left after the value fails.
  if (peek_after_ws() >= 0) throw peek_error("trailing characters");
}

// --- records ------------------------------------------------------------------------------------

void Reader::record(const RecordShape& shape, const std::function<void(std::size_t)>& field) {
  const int c = peek_after_ws();
  if (c < 0) throw peek_error("EOF while parsing a value");
  if (c == '[') {
    ++i_;
    read_array(shape, field);
  } else if (c == '{') {
    ++i_;
    read_object(shape, field);
  } else {
    throw invalid_type(shape.name);
  }
}

/// Positional form: the fields in key order.
void Reader::read_array(const RecordShape& shape, const std::function<void(std::size_t)>& field) {
  bool first = true;
  std::size_t count = 0;
  // At most keys.size() values are read. A shorter array stops at ']', and a longer one ends up at
  // the "trailing characters" error below.
  for (; count < shape.keys.size(); ++count) {
    const int c = peek_after_ws();
    if (c < 0) throw peek_error("EOF while parsing a list");
    if (c == ']') break;
    if (c == ',' && !first) {
      ++i_;
      const int after = peek_after_ws();
      if (after == ']') throw peek_error("trailing comma");
      if (after < 0) throw peek_error("EOF while parsing a value");
    } else if (!first) {
      throw peek_error("expected `,` or `]`");
    }
    first = false;
    field(count);
  }
  const int c = peek_after_ws();
  if (c == ']') {
    ++i_;
    // With two keys and array_needs_all set, "[1]" gives "invalid length 1, expected struct Me
    // with 2 elements".
    if (shape.array_needs_all && count < shape.keys.size()) {
      throw error("invalid length " + std::to_string(count) + ", expected " +
                  with_elements(shape.name, shape.keys.size()));
    }
    return;
  }
  if (c < 0) throw peek_error("EOF while parsing a list");
  if (c == ',') {
    ++i_;
    if (peek_after_ws() == ']') throw peek_error("trailing comma");
  }
  throw peek_error("trailing characters");
}

void Reader::colon() {
  const int c = peek_after_ws();
  if (c == ':') {
    ++i_;
    return;
  }
  throw peek_error(c < 0 ? "EOF while parsing an object" : "expected `:`");
}

void Reader::read_object(const RecordShape& shape, const std::function<void(std::size_t)>& field) {
  std::uint64_t seen = 0;
  bool first = true;
  for (;;) {
    int c = peek_after_ws();
    if (c < 0) throw peek_error("EOF while parsing an object");
    if (c == '}') break;
    if (c == ',' && !first) {
      ++i_;
      c = peek_after_ws();
    } else if (!first) {
      throw peek_error("expected `,` or `}`");
    }
    first = false;
    if (c == '}') throw peek_error("trailing comma");
    if (c < 0) throw peek_error("EOF while parsing a value");
    if (c != '"') throw peek_error("key must be a string");
    ++i_;
    const std::string key = string_body();
    const auto known = std::find(shape.keys.begin(), shape.keys.end(), key);
    // Unknown keys are skipped with their values and are not checked for duplicates.
    if (known == shape.keys.end()) {
      colon();
      skip_value();
      continue;
    }
    const auto index = static_cast<std::size_t>(known - shape.keys.begin());
    // Each key index is used as a bit position in a 64-bit mask, so a shape can hold at most 64
    // keys.
    const std::uint64_t bit = std::uint64_t{1} << index;
    // The duplicate is reported at the closing quote of its key, before the colon.
    if (seen & bit) throw error("duplicate field `" + key + "`");
    seen |= bit;
    colon();
    field(index);
  }
  ++i_;  // the closing brace
  // The error comes after the closing brace and names only the first missing field in key order.
  const std::uint64_t missing = shape.required & ~seen;
  for (std::size_t index = 0; index < shape.keys.size(); ++index) {
    if (missing & (std::uint64_t{1} << index)) throw error("missing field `" + std::string(shape.keys[index]) + "`");
  }
}

// --- values of unknown keys -------------------------------------------------------------------

void Reader::skip_key_and_colon() {
  const int c = peek_after_ws();
  if (c < 0) throw peek_error("EOF while parsing an object");
  if (c != '"') throw peek_error("key must be a string");
  ++i_;
  string_body();
  colon();
}

/// Checks and skips one value of any shape. Iterative, so that deep nesting cannot exhaust the
/// stack.
void Reader::skip_value() {
  // `open` replaces recursion. For `[1,{"a":2}]`, the bracket pushes ']', 1 is read, the comma
  // continues, the brace pushes '}' and reads "a":, then 2 is read, and the closing loop pops '}'
  // and ']' and returns.
  std::vector<char> open;  // the closing bracket of every enclosing array or object
  for (;;) {
    bool scalar = true;
    const int c = peek_after_ws();
    switch (c) {
      case -1: throw peek_error("EOF while parsing a value");
      case 'n': ++i_; ident("ull"); break;
      case 't': ++i_; ident("rue"); break;
      case 'f': ++i_; ident("alse"); break;
      case '"': ++i_; string_body(); break;
      case '[':
      case '{': {
        ++i_;
        const char close = c == '[' ? ']' : '}';
        const int inside = peek_after_ws();
        // An empty container is closed at once and counts as a finished value, so the closing loop
        // runs after it.
        if (inside == close) {
          ++i_;
        } else if (inside < 0) {
          throw peek_error(close == ']' ? "EOF while parsing a list" : "EOF while parsing an object");
        } else {
          open.push_back(close);
          // Inside an object, each value is preceded by its key and colon, which are read here
          // before the value.
          if (close == '}') skip_key_and_colon();
          scalar = false;
        }
        break;
      }
      default:
        if (c != '-' && !is_digit(c)) throw peek_error("expected value");
        number_at_peek_unchecked();
    }
    if (!scalar) continue;
    // After a value: close enclosing containers until one continues with a comma.
    for (;;) {
      if (open.empty()) return;
      const char close = open.back();
      const int d = peek_after_ws();
      if (d < 0) throw peek_error(close == ']' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (d == close) {
        ++i_;
        open.pop_back();
        continue;
      }
      if (d != ',') throw peek_error(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
      ++i_;
      if (peek_after_ws() == close) throw peek_error("trailing comma");
      // After a comma inside an object, the next key and colon are read so that the outer loop
      // starts at a value.
      if (close == '}') skip_key_and_colon();
      break;
    }
  }
}

/// A skipped number needs only its syntax; its range does not matter.
void Reader::number_at_peek_unchecked() {
  // This follows the same grammar as `number` but builds no value, so "1e999" in an unknown field
  // is accepted.
  if (peek() == '-') ++i_;
  const int first = next();
  if (first < 0) throw error("EOF while parsing a value");
  if (first == '0') {
    if (is_digit(peek())) throw peek_error("invalid number");
  } else if (is_digit(first)) {
    digits();
  } else {
    throw error("invalid number");
  }
  if (peek() == '.') {
    ++i_;
    if (!is_digit(peek())) throw peek_error(peek() < 0 ? "EOF while parsing a value" : "invalid number");
    digits();
  }
  if (peek() == 'e' || peek() == 'E') {
    ++i_;
    if (peek() == '+' || peek() == '-') ++i_;
    const int c = next();
    if (c < 0) throw error("EOF while parsing a value");
    if (!is_digit(c)) throw error("invalid number");
    digits();
  }
}

}  // namespace vardune::json

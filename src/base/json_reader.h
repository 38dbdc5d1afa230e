// A strict reader for JSON records with fixed messages: the settings file and the server's API
// answers. A generic JSON library accepts duplicate keys and speaks its own messages; these
// records refuse duplicates, name what is missing, and say where the reader stopped
// ("{} at line {} column {}", bytes counted from 1).
//
// A decoder walks the text with a Reader: `record` for an object-or-array record, the typed
// value readers for its fields, `end` once the value is read. The readers throw json::Failure,
// which `decode` turns into an Error; nothing is thrown past `decode`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vardune::json {

/// Thrown by the readers; caught by decode().
struct Failure {
  std::string message;
};

/// What a record looks like: its name for messages ("struct Me"), its keys in field order, the
/// fields an object must hold, and how the array form (the fields' values in order) may end.
struct RecordShape {
  std::string_view name;
  std::span<const std::string_view> keys;
  /// Bit i set: key i must be present in the object form ("missing field `{}`").
  std::uint64_t required = 0;
  /// True: the array form needs a value (or null) for every field ("invalid length {}, expected
  /// {name} with {n} elements"). False: missing trailing fields keep their defaults.
  bool array_needs_all = true;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  /// Reads an object or an array as the record `shape`, calling `field(i)` to read the value of
  /// field i at the current position. Unknown keys are skipped, whatever their value.
  void record(const RecordShape& shape, const std::function<void(std::size_t)>& field);
  /// A JSON array (null refused), calling `element()` for each element.
  void list(const std::function<void()>& element);
  /// Only white space may follow the value.
  void end();

  std::string string();
  std::optional<std::string> optional_string();
  bool boolean();
  std::uint64_t unsigned64();
  std::optional<std::uint64_t> optional_unsigned64();

 private:
  Failure error_at(std::string message, std::size_t index) const;
  Failure error(std::string message) const;
  Failure peek_error(std::string message) const;

  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  int next() { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : -1; }
  int peek_after_ws();
  bool null_here();
  void ident(std::string_view rest);
  std::uint16_t hex4();
  void unicode_escape(std::string& out);
  std::string string_body();
  void digits();
  struct Number;
  Number number(bool positive, std::size_t start);
  Number number_at_peek();
  static std::string number_text(const Number& n);
  Failure invalid_type(std::string_view expected);
  void colon();
  void read_array(const RecordShape& shape, const std::function<void(std::size_t)>& field);
  void read_object(const RecordShape& shape, const std::function<void(std::size_t)>& field);
  void skip_key_and_colon();
  void skip_value();
  void number_at_peek_unchecked();

  std::string_view s_;
  std::size_t i_ = 0;
};

/// "struct Me with 2 elements", "struct Persistent with 1 element".
std::string with_elements(std::string_view name, std::size_t count);

/// Runs `read` over `text` and turns a Failure into an Error carrying its message.
template <class T, class F>
Result<T> decode(std::string_view text, F read) {
  try {
    Reader reader(text);
    T value = read(reader);
    reader.end();
    return value;
  } catch (Failure& failure) {
    return Error(std::move(failure.message));
  }
}

}  // namespace vardune::json

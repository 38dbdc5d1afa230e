// Error: the one error type of the program. A user-facing sentence plus the chain of its
// causes, printed on one line as "message: cause: cause", and optionally a hint: what the user
// may do next, shown on a line of its own under it.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vardune {

class Error {
 public:
  explicit Error(std::string message);
  Error(std::string message, Error cause);

  /// An error of the operating system or of a library that reports std::error_code; the
  /// message is the code's own text and the code stays available to callers.
  static Error from_code(std::error_code code);
  static Error from_code(std::error_code code, std::string message);
  /// from_code() of a C library error number (errno).
  static Error from_errno(int number);
  /// The server's answer {"type":"error","message","code"}: "message (code)", with the code kept
  /// as a field that survives every context() added later (callers decide by it, never by text).
  static Error from_server(const std::string& message, std::string code);

  /// Wraps this error as the cause of a new sentence: "message: <this chain>".
  Error context(std::string message) &&;
  Error context(std::string message) const&;

  /// The outermost sentence.
  const std::string& message() const { return chain_.front(); }
  /// Every sentence, the outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  /// The one-line form: the sentences joined by ": ".
  std::string to_string() const;
  /// The system error code carried from the innermost cause, if any.
  std::error_code code() const { return code_; }
  /// The server's code ("unauthorized", "not_found", ...) when an answer of the server caused
  /// this error; empty otherwise.
  const std::string& server_code() const { return server_code_; }
  /// This error's outermost sentence alone, with its codes, without the causes.
  Error without_causes() const;

  /// The same error with a next step for the user ("try http://relay.example"); context() keeps
  /// it, since the step stays right whatever the error is wrapped in.
  Error with_hint(std::string hint) &&;
  /// The next step, or empty.
  const std::string& hint() const { return hint_; }

 private:
  std::vector<std::string> chain_;
  std::error_code code_;
  std::string server_code_;
  std::string hint_;
};

/// `text` as a message quotes a value it refuses: in double quotes, with quotes, backslashes and
/// control characters (C0, DEL and C1) escaped, so the message stays one readable line.
std::string quoted_for_message(std::string_view text);

}  // namespace vardune

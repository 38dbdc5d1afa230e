/*
 * Builds Error values from messages, error codes and server answers, and renders them as one line;
 * it also quotes refused values for messages. Wrapping a cause moves its chain, its codes and its
 * hint into the new error, and puts the new sentence in front, so the chain reads outermost first.
 */
#include "base/error.h"

#include <cstdio>

namespace vardune {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error::Error(std::string message, Error cause)
    : chain_(std::move(cause.chain_)),
      code_(cause.code_),
      server_code_(std::move(cause.server_code_)),
      hint_(std::move(cause.hint_)) {
  // Inserted at the front so that chain_.front(), which message() returns, stays the outermost
  // sentence.
  chain_.insert(chain_.begin(), std::move(message));
}

namespace {

// The C library on Windows names only the classic errno values; the socket ones (which
// std::errc also holds) all come out as "Unknown error" there.
std::string describe(const std::error_code& code) {
#ifdef _WIN32
  if (code.category() == std::generic_category()) {
    struct Known {
      std::errc value;
      const char* text;
    };
    static constexpr Known kKnown[] = {
        {std::errc::address_in_use, "Address already in use"},
        {std::errc::address_not_available, "Cannot assign requested address"},
        {std::errc::connection_aborted, "Software caused connection abort"},
        {std::errc::connection_already_in_progress, "Operation already in progress"},
        {std::errc::connection_refused, "Connection refused"},
        {std::errc::connection_reset, "Connection reset by peer"},
        {std::errc::host_unreachable, "No route to host"},
        {std::errc::network_down, "Network is down"},
        {std::errc::network_reset, "Network dropped connection on reset"},
        {std::errc::network_unreachable, "Network is unreachable"},
        {std::errc::not_connected, "Transport endpoint is not connected"},
        {std::errc::operation_canceled, "Operation canceled"},
        {std::errc::operation_in_progress, "Operation now in progress"},
        {std::errc::operation_not_supported, "Operation not supported"},
        {std::errc::operation_would_block, "Resource temporarily unavailable"},
        {std::errc::timed_out, "Connection timed out"},
        {std::errc::message_size, "Message too long"},
    };
    // The comparison goes through std::errc, so only generic-category codes reach this point; a
    // value not listed falls through to the code's own message.
    for (const auto& known : kKnown) {
      if (code == known.value) return known.text;
    }
  }
#endif
  return code.message();
}

}  // namespace

Error Error::from_code(std::error_code code) {
  Error e(describe(code));
  e.code_ = code;
  return e;
}

Error Error::from_errno(int number) { return from_code(std::error_code(number, std::generic_category())); }

Error Error::from_code(std::error_code code, std::string message) {
  Error e(std::move(message));
  e.code_ = code;
  return e;
}

Error Error::from_server(const std::string& message, std::string code) {
  // Example: message "denied" with code "unauthorized" gives the sentence "denied (unauthorized)",
  // and the bare code is kept in server_code_.
  Error e(message + " (" + code + ")");
  e.server_code_ = std::move(code);
  return e;
}

// Only the first sentence is kept; the code, the server code and the hint carry over unchanged.
Error Error::without_causes() const {
  Error e(chain_.front());
  e.code_ = code_;
  e.server_code_ = server_code_;
  e.hint_ = hint_;
  return e;
}

Error Error::context(std::string message) && { return Error(std::move(message), std::move(*this)); }

// The lvalue form copies this error first, so the original stays usable after the call.
Error Error::context(std::string message) const& { return Error(std::move(message), Error(*this)); }

Error Error::with_hint(std::string hint) && {
  hint_ = std::move(hint);
  return std::move(*this);
}

// ": " goes only between parts, never before the first one.
std::string Error::to_string() const {
  std::string out;
  for (const auto& part : chain_) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

std::string quoted_for_message(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else if (c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) {
          // The C1 controls, U+0080..U+009F.
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(text[i + 1]));
          out += buf;
          ++i;
        } else {
          // Every other byte, including the bytes of other UTF-8 characters, is copied as it is.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace vardune

#include "base/error.h"

namespace vardune {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error::Error(std::string message, Error cause) : chain_(std::move(cause.chain_)), code_(cause.code_) {
  chain_.insert(chain_.begin(), std::move(message));
}

Error Error::from_code(std::error_code code) {
  Error e(code.message());
  e.code_ = code;
  return e;
}

Error Error::from_code(std::error_code code, std::string message) {
  Error e(std::move(message));
  e.code_ = code;
  return e;
}

Error Error::context(std::string message) && { return Error(std::move(message), std::move(*this)); }

Error Error::context(std::string message) const& { return Error(std::move(message), Error(*this)); }

std::string Error::to_string() const {
  std::string out;
  for (const auto& part : chain_) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

bool Error::mentions(std::string_view text) const {
  for (const auto& part : chain_) {
    if (part.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace vardune

/*
 * Members of PendingFile that need no system calls: moving, destruction through abandon(), and the
 * random part of temporary names.
 */
#include "platform/pending_file.h"

#include <random>
#include <utility>

namespace vardune::platform {

PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::move(other.temp_)), handle_(other.handle_) {
  // The moved-from object keeps no handle and an empty temp_, so its destructor closes and removes
  // nothing.
  other.handle_ = kNone;
  other.temp_.clear();
}

PendingFile::~PendingFile() { abandon(); }

std::string random_name_part() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  for (std::size_t i = 0; i < kRandomNamePartLength; ++i) out.push_back(kDigits[rng() % 36]);
  return out;
}

void PendingFile::release() {
  // With temp_ cleared first, abandon only closes the handle and unlinks nothing.
  temp_.clear();
  abandon();
}

}  // namespace vardune::platform

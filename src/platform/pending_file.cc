#include "platform/pending_file.h"

#include <utility>

namespace vardune::platform {

PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::move(other.temp_)), handle_(other.handle_) {
  other.handle_ = kNone;
  other.temp_.clear();
}

PendingFile::~PendingFile() { abandon(); }

void PendingFile::release() {
  temp_.clear();
  abandon();
}

}  // namespace vardune::platform

// An exclusive lock that programs take on a lock file so that one of them at a time does a piece
// of work (the settings' load, change and save). The system releases it when the holder closes it
// or ends, however it ends. The lock file itself stays: one that was removed and made again
// would let two programs hold "the" lock at once, each on its own file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/result.h"

namespace vardune::platform {

class FileLock {
 public:
  /// Takes the lock on `path` (made, readable by the user alone, when missing) when nobody holds
  /// it; nothing when somebody does, another object of this program included. Never waits. The
  /// error is the system's when the file cannot be opened or locked.
  static Result<std::optional<FileLock>> try_lock(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = std::exchange(other.handle_, kNone);
    }
    return *this;
  }
  ~FileLock() { release(); }

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  void release();

  std::intptr_t handle_ = kNone;  // a file descriptor, or a Windows HANDLE
};

}  // namespace vardune::platform

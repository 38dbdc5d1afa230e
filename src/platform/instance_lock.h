// The lock that makes one process of a user the only one in a role for its whole life (the
// desktop): an exclusive lock on a lock file in the settings folder, which the system lets go of
// when the process ends, however it ends, so a holder that crashed never blocks the next one. The
// holder writes its process id into the file, for a process that finds the lock taken to name it.
//
// Lock file, exactly: "<process id>\n" (decimal). On Windows the locked range lies far past any
// content, so that the others can still read the id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"

namespace vardune::platform {

class InstanceLock {
 public:
  /// Takes the lock on `path` (made, readable by the user alone, when missing, never through a
  /// symbolic link on Linux) and writes this process's id into the file; nothing when another
  /// holds it, an object of this process included. Never waits. The error is the system's when
  /// the file cannot be opened, locked or written.
  static Result<std::optional<InstanceLock>> try_take(const std::filesystem::path& path);

  /// The process id that the lock file at `path` names; nothing when it names none (a holder
  /// that has not written it yet) or cannot be read.
  static std::optional<std::uint32_t> holder(const std::filesystem::path& path);

  InstanceLock(InstanceLock&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
  InstanceLock& operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = std::exchange(other.handle_, kNone);
    }
    return *this;
  }
  ~InstanceLock() { release(); }

  /// Lets go of the lock before the object ends (the file stays); nothing when already let go.
  void release();

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit InstanceLock(std::intptr_t handle) : handle_(handle) {}

  std::intptr_t handle_ = kNone;  // a file descriptor, or a Windows HANDLE
};

/// The lock file's content for process `pid`.
std::string format_lock_file(std::uint32_t pid);
/// The process id in a lock file's content: decimal digits ended by a line feed, and nothing when
/// the text is anything else (empty, cut short, not a number, 0 or above 2^32 - 1).
std::optional<std::uint32_t> parse_lock_file(std::string_view text);

/// The command a user types to end process `pid` here, whatever state it is in (stopped, hung):
/// "kill -9 PID" on Linux, "taskkill /F /PID PID" on Windows.
std::string end_process_command(std::uint32_t pid);

}  // namespace vardune::platform

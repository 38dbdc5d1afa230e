/*
 * Takes an exclusive lock on a file without waiting, through Windows byte-range locks: try_lock
 * opens or creates the file, locks its first byte and keeps the handle as an integer in handle_,
 * which release unlocks and closes.
 */
#include "platform/file_lock.h"
#include "platform/wide_windows.h"

namespace vardune::platform {

Result<std::optional<FileLock>> FileLock::try_lock(const std::filesystem::path& path) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return win32_error(::GetLastError());
  OVERLAPPED first_byte{};
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first_byte)) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(file);
    // Only a lock held elsewhere gives the empty result; the fail-immediately flag makes that case
    // this code instead of a wait.
    if (code == ERROR_LOCK_VIOLATION) return std::optional<FileLock>();
    return win32_error(code);
  }
  return std::optional<FileLock>(FileLock(reinterpret_cast<std::intptr_t>(file)));
}

void FileLock::release() {
  if (handle_ == kNone) return;
  const auto file = reinterpret_cast<HANDLE>(std::exchange(handle_, kNone));
  // Unlocked first: the system frees the locks of a closed handle only in its own time.
  OVERLAPPED first_byte{};
  ::UnlockFileEx(file, 0, 1, 0, &first_byte);
  ::CloseHandle(file);
}

}  // namespace vardune::platform

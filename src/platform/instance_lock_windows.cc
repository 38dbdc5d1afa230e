#include <array>

#include "platform/instance_lock.h"
#include "platform/wide_windows.h"

namespace vardune::platform {

namespace {

// One byte at 2^62: an exclusive lock keeps other handles from reading the range it covers, and
// the id at the start of the file must stay readable. Locking past the end of a file is allowed.
OVERLAPPED locked_range() {
  OVERLAPPED range{};
  range.OffsetHigh = 0x40000000;
  return range;
}

}  // namespace

Result<std::optional<InstanceLock>> InstanceLock::try_take(const std::filesystem::path& path) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return win32_error(::GetLastError());
  OVERLAPPED range = locked_range();
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(file);
    if (code == ERROR_LOCK_VIOLATION) return std::optional<InstanceLock>();
    return win32_error(code);
  }
  InstanceLock lock(reinterpret_cast<std::intptr_t>(file));
  // Over the last holder's id, then cut to length: a reader in between still finds one id
  // ended by a line feed.
  const std::string text = format_lock_file(::GetCurrentProcessId());
  DWORD written = 0;
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) ||
      !::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size() || !::SetEndOfFile(file)) {
    return win32_error(::GetLastError());
  }
  return std::optional<InstanceLock>(std::move(lock));
}

std::optional<std::uint32_t> InstanceLock::holder(const std::filesystem::path& path) {
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::nullopt;
  std::array<char, 32> buf;
  DWORD n = 0;
  if (!::ReadFile(file.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) || n == 0) return std::nullopt;
  return parse_lock_file(std::string_view(buf.data(), n));
}

void InstanceLock::release() {
  if (handle_ == kNone) return;
  const auto file = reinterpret_cast<HANDLE>(std::exchange(handle_, kNone));
  // Unlocked first: the system frees the locks of a closed handle only in its own time.
  OVERLAPPED range = locked_range();
  ::UnlockFileEx(file, 0, 1, 0, &range);
  ::CloseHandle(file);
}

std::string end_process_command(std::uint32_t pid) { return "taskkill /F /PID " + std::to_string(pid); }

}  // namespace vardune::platform

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/instance_lock.h"

namespace vardune::platform {

// flock, not fcntl: a record lock would be dropped by any close of the file in this process. The
// descriptor is not inherited: a child that outlived the desktop would hold its lock.
Result<std::optional<InstanceLock>> InstanceLock::try_take(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::from_errno(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) return std::optional<InstanceLock>();
    return Error::from_errno(code);
  }
  InstanceLock lock(fd);
  // Over the last holder's id, then cut to length: a reader in between still finds one id
  // ended by a line feed.
  const std::string text = format_lock_file(static_cast<std::uint32_t>(::getpid()));
  if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
      ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    return Error::from_errno(errno);
  }
  return std::optional<InstanceLock>(std::move(lock));
}

std::optional<std::uint32_t> InstanceLock::holder(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::array<char, 32> buf;
  const ssize_t n = ::pread(fd, buf.data(), buf.size(), 0);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return parse_lock_file(std::string_view(buf.data(), static_cast<std::size_t>(n)));
}

void InstanceLock::release() {
  if (handle_ == kNone) return;
  ::close(static_cast<int>(std::exchange(handle_, kNone)));  // closing lets go of the lock
}

std::string end_process_command(std::uint32_t pid) { return "kill -9 " + std::to_string(pid); }

}  // namespace vardune::platform

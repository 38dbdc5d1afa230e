#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file_lock.h"

namespace vardune::platform {

// flock, not fcntl: a record lock would be dropped by any close of the file in this process, and
// two objects here would share one.
Result<std::optional<FileLock>> FileLock::try_lock(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::from_errno(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) return std::optional<FileLock>();
    return Error::from_errno(code);
  }
  return std::optional<FileLock>(FileLock(fd));
}

void FileLock::release() {
  if (handle_ == kNone) return;
  ::close(static_cast<int>(std::exchange(handle_, kNone)));  // closing lets go of the lock
}

}  // namespace vardune::platform

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "platform/files.h"

namespace vardune::platform {

Status create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto st = create_private_dir(dir.parent_path()); !st) return st;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) return Error::from_errno(errno);
    // Something that is not a folder holds the name: a file, or a link to one.
    if (!std::filesystem::is_directory(dir, ec)) {
      return Error::from_code(std::make_error_code(std::errc::not_a_directory), dir.string() + " is not a folder");
    }
  }
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  return read_file(path, std::numeric_limits<std::uintmax_t>::max());
}

Result<std::string> read_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Error::from_errno(errno);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    if (static_cast<std::uintmax_t>(n) > max_bytes - out.size()) {
      ::close(fd);
      return Error::from_code(std::make_error_code(std::errc::file_too_large));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace vardune::platform

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <string_view>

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

namespace {

/// What a file that is neither a regular file nor a folder is, in a user's words.
std::string_view kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "a special file";
}

bool readable_kind(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

Error not_a_file(mode_t mode) {
  return Error::from_code(std::make_error_code(std::errc::invalid_argument),
                          "it is " + std::string(kind_of(mode)) + ", not a regular file");
}

}  // namespace

// A FIFO would hold the open until a writer comes, which may be never, and a socket cannot be
// opened at all: both are told apart by their metadata first. The open itself does not wait
// either, in case the name is swapped meanwhile; the opened file is checked again.
Result<std::string> read_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !readable_kind(st.st_mode)) return not_a_file(st.st_mode);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error::from_errno(errno);
  if (::fstat(fd, &st) != 0) {
    Error e = Error::from_errno(errno);
    ::close(fd);
    return e;
  }
  if (!readable_kind(st.st_mode)) {
    ::close(fd);
    return not_a_file(st.st_mode);
  }
  // A file that is what it seems is read as it always was, waiting where the system waits.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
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

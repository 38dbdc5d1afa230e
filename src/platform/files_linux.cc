#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <random>

#include "platform/files.h"

namespace vardune::platform {
namespace {

Error errno_error() { return Error::from_code(std::error_code(errno, std::generic_category())); }

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  for (int i = 0; i < 10; ++i) out.push_back(kDigits[rng() % 36]);
  return out;
}

}  // namespace

Status create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto st = create_private_dir(dir.parent_path()); !st) return st;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) return errno_error();
    // Something that is not a folder holds the name: a file, or a link to one.
    if (!std::filesystem::is_directory(dir, ec)) {
      return Error::from_code(std::make_error_code(std::errc::not_a_directory), dir.string() + " is not a folder");
    }
  }
  return {};
}

namespace {

// Writes `bytes` to a new file beside `path`, private and flushed to disk; returns its name.
Result<std::filesystem::path> write_temp_beside(const std::filesystem::path& path, std::string_view bytes) {
  const auto temp = path.parent_path() / ("." + path.filename().string() + "." + random_suffix() + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno_error();
  auto fail = [&]() -> Error {
    Error e = errno_error();
    ::close(fd);
    ::unlink(temp.c_str());
    return e;
  };
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    done += static_cast<std::size_t>(n);
  }
  // The umask may have narrowed the mode further; never wider than 0600.
  if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) return fail();
  if (::close(fd) != 0) {
    Error e = errno_error();
    ::unlink(temp.c_str());
    return e;
  }
  return temp;
}

}  // namespace

Status write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  auto temp = write_temp_beside(path, bytes);
  if (!temp) return std::move(temp).error();
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    Error e = errno_error();
    ::unlink(temp->c_str());
    return e;
  }
  return {};
}

Result<bool> create_private_file(const std::filesystem::path& path, std::string_view bytes) {
  auto temp = write_temp_beside(path, bytes);
  if (!temp) return std::move(temp).error();
  // A rename that refuses to replace; where the file system has none, a hard link does the same.
  bool linked = false;
  int moved = ::renameat2(AT_FDCWD, temp->c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
    moved = ::link(temp->c_str(), path.c_str());
    linked = true;
  }
  const int code = errno;
  if (moved != 0 || linked) ::unlink(temp->c_str());
  if (moved == 0) return true;
  if (code == EEXIST) return false;
  return Error::from_code(std::error_code(code, std::generic_category()));
}

Result<std::string> read_file(const std::filesystem::path& path) {
  return read_file(path, std::numeric_limits<std::uintmax_t>::max());
}

Result<std::string> read_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_error();
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = errno_error();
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

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "platform/pending_file.h"

namespace vardune::platform {

namespace {

Error errno_error(int code) { return Error::from_code(std::error_code(code, std::generic_category())); }

std::string random_name_part() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  for (int i = 0; i < 10; ++i) out.push_back(kDigits[rng() % 36]);
  return out;
}

}  // namespace

Result<PendingFile> PendingFile::create(const std::filesystem::path& path) {
  const auto temp = path.parent_path() / ("." + path.filename().string() + "." + random_name_part() + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno_error(errno);
  return PendingFile(path, temp, fd);
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::move(other.temp_)), handle_(other.handle_) {
  other.handle_ = kNone;
  other.temp_.clear();
}

PendingFile::~PendingFile() { abandon(); }

void PendingFile::abandon() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
  handle_ = kNone;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Status PendingFile::write(std::string_view bytes) {
  if (handle_ == kNone) return errno_error(EBADF);
  const int fd = static_cast<int>(handle_);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status PendingFile::commit() {
  if (handle_ == kNone) return errno_error(EBADF);
  const int fd = static_cast<int>(handle_);
  handle_ = kNone;
  // The umask may have narrowed the mode further; never wider than 0600.
  const bool flushed = ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
  int code = flushed ? 0 : errno;
  if (::close(fd) != 0 && flushed) code = errno;
  if (code == 0 && ::rename(temp_.c_str(), path_.c_str()) != 0) code = errno;
  if (code != 0) {
    abandon();
    return errno_error(code);
  }
  temp_.clear();
  return {};
}

}  // namespace vardune::platform

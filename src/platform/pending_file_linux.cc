/*
 * Implements PendingFile on POSIX descriptors: create opens the temporary file exclusively, write
 * loops until every byte is out, finish sets the mode, syncs and closes, and commit or commit_new
 * give the file its name. abandon is the shared cleanup, and an empty temp_ marks a file this
 * object no longer removes.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/pending_file.h"

namespace vardune::platform {

Result<PendingFile> PendingFile::create(const std::filesystem::path& path) {
  const auto temp = path.parent_path() / ("." + path.filename().string() + "." + random_name_part() + ".tmp");
  // O_EXCL makes an existing file of the same random name an error instead of opening it.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::from_errno(errno);
  return PendingFile(path, temp, fd);
}

void PendingFile::abandon() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
  handle_ = kNone;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Status PendingFile::write(std::string_view bytes) {
  if (handle_ == kNone) return Error::from_errno(EBADF);
  const int fd = static_cast<int>(handle_);
  // write may take fewer bytes than asked; the loop resumes at done, and EINTR retries.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status PendingFile::finish() {
  if (handle_ == kNone) return Error::from_errno(EBADF);
  const int fd = static_cast<int>(handle_);
  // Cleared before closing, so that abandon on failure does not close the descriptor a second
  // time.
  handle_ = kNone;
  // The umask may have narrowed the mode further; never wider than 0600.
  const bool flushed = ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
  int code = flushed ? 0 : errno;
  // A close error is reported only when fchmod and fsync succeeded, so the first error is the one
  // returned.
  if (::close(fd) != 0 && flushed) code = errno;
  if (code == 0) return {};
  abandon();
  return Error::from_errno(code);
}

Status PendingFile::commit() {
  if (auto st = finish(); !st) return st;
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    const int code = errno;
    abandon();
    return Error::from_errno(code);
  }
  temp_.clear();
  return {};
}

Result<bool> PendingFile::commit_new() {
  if (auto st = finish(); !st) return std::move(st).error();
  // A rename that refuses to replace; where the file system has none, a hard link does the same.
  bool linked = false;
  int moved = ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE);
  if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
    moved = ::link(temp_.c_str(), path_.c_str());
    linked = true;
  }
  // Kept before abandon, whose close and unlink can change errno.
  const int code = errno;
  // After a link, the temporary name is still a second name of the file, so temp_ stays set and
  // abandon unlinks it, leaving the file only at path_.
  if (moved == 0 && !linked) temp_.clear();
  abandon();
  if (moved == 0) return true;
  if (code == EEXIST) return false;
  return Error::from_errno(code);
}

}  // namespace vardune::platform

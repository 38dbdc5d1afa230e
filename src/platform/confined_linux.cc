#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "platform/confined.h"

namespace vardune::platform {

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

Identity identity(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The kernel's own bound on links met in one lookup.
constexpr int kMaxLinks = 40;

// Opening for reading: never waits for a writer of a FIFO, never makes a terminal ours.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

/// Failures of a lookup that mean "there is no such entry here" rather than a fault.
bool not_found(int code) {
  return code == ENOENT || code == ENOTDIR || code == ELOOP || code == EACCES || code == ENAMETOOLONG;
}

using Opened = Result<std::optional<ConfinedEntry>>;

/// What a lookup found: its O_PATH descriptor and metadata, and the name it was opened by.
struct Found {
  Fd fd;
  struct stat st {};
  std::string name;
};

}  // namespace

class ConfinedOpener {
 public:
  static ConfinedEntry entry(Fd fd, ConfinedEntry::Kind kind, std::uint64_t size, std::filesystem::path name) {
    return ConfinedEntry(fd.release(), kind, size, std::move(name));
  }
};

namespace {

/// A found entry as the caller gets it: a folder as it is, a regular file opened again for
/// reading (and still the same file), anything else nothing. `reopen` opens it for reading.
template <class Reopen>
Opened finish(Found found, std::filesystem::path name, Reopen reopen) {
  if (S_ISDIR(found.st.st_mode)) {
    return std::optional(ConfinedEntry(ConfinedOpener::entry(std::move(found.fd), ConfinedEntry::Kind::kFolder, 0,
                                                             std::move(name))));
  }
  // Devices, FIFOs and sockets are never opened: an O_PATH descriptor told what they are.
  if (!S_ISREG(found.st.st_mode)) return std::optional<ConfinedEntry>();
  Fd file(reopen());
  if (!file) {
    // Gone, or swapped for a link, since it was looked up: as if it had never been there.
    const int code = errno;
    if (not_found(code) || code == EXDEV || code == EAGAIN) return std::optional<ConfinedEntry>();
    return Error::from_errno(code);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Error::from_errno(errno);
  // Swapped between the two opens: not the entry that was checked.
  if (!S_ISREG(st.st_mode) || identity(st) != identity(found.st)) return std::optional<ConfinedEntry>();
  return std::optional(ConfinedEntry(ConfinedOpener::entry(std::move(file), ConfinedEntry::Kind::kFile,
                                                           static_cast<std::uint64_t>(st.st_size), std::move(name))));
}

long openat2(int dir, const char* path, int flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = resolve;
  return ::syscall(SYS_openat2, dir, path, &how, sizeof how);
}

/// The kernel's lookup, confined to the folder and refusing every link: one call for the
/// common path. Nothing when the kernel has no such call or the path holds a link; the walk
/// then decides.
std::optional<Opened> by_kernel(const std::filesystem::path& root, const std::vector<std::string>& names) {
  constexpr std::uint64_t kConfined = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  Fd base(static_cast<int>(openat2(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, RESOLVE_NO_SYMLINKS)));
  if (!base) {
    // The folder itself is gone, or a link now stands in its path (ELOOP): nothing is in it.
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return Opened(std::nullopt);
    return std::nullopt;
  }
  std::string relative = ".";
  for (const auto& n : names) relative += "/" + n;
  Found found;
  found.fd = Fd(static_cast<int>(openat2(base.get(), relative.c_str(), O_PATH | O_CLOEXEC, kConfined)));
  if (!found.fd) {
    // ELOOP: a link on the way, which the walk follows where it stays inside.
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ENAMETOOLONG) {
      return Opened(std::nullopt);
    }
    return std::nullopt;
  }
  if (::fstat(found.fd.get(), &found.st) != 0) return std::nullopt;
  std::filesystem::path name = names.empty() ? root.filename() : std::filesystem::path(names.back());
  return finish(std::move(found), std::move(name),
                [&] { return static_cast<int>(openat2(base.get(), relative.c_str(), kReadFlags, kConfined)); });
}

/// The lookup the way the canonical path is made, one name at a time, each opened from its
/// folder's descriptor without following it: a link is read and its text walked in its place
/// ("/" starting again from the top, ".." going back to the folder it was entered from). What
/// is found counts only when the folders it lies in begin with the root's own.
Opened by_walk(const std::filesystem::path& root, const std::vector<std::string>& names) {
  const auto none = [] { return Opened(std::nullopt); };
  std::vector<Fd> folders;
  std::vector<Identity> ids;
  auto enter = [&](Fd fd, const struct stat& st) {
    folders.push_back(std::move(fd));
    ids.push_back(identity(st));
  };
  {
    Fd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!top || ::fstat(top.get(), &st) != 0) return Error::from_errno(errno);
    enter(std::move(top), st);
  }
  // The root's path is canonical: a link in it now means it is no longer the chosen folder.
  for (const auto& part : components(root.native())) {
    Fd fd(::openat(folders.back().get(), part.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return none();
    enter(std::move(fd), st);
  }
  const std::vector<Identity> root_ids = ids;

  std::vector<std::string> pending(names.rbegin(), names.rend());  // next name last
  int links = 0;
  std::optional<Found> file;
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (file) return none();  // a name after a file, "." and ".." too: not a folder
    if (part == ".") continue;
    if (part == "..") {
      if (folders.size() > 1) {
        folders.pop_back();
        ids.pop_back();
      }
      continue;
    }
    Found found;
    found.fd = Fd(::openat(folders.back().get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!found.fd) {
      const int code = errno;
      return not_found(code) ? none() : Opened(Error::from_errno(code));
    }
    if (::fstat(found.fd.get(), &found.st) != 0) return Error::from_errno(errno);
    if (S_ISLNK(found.st.st_mode)) {
      if (++links > kMaxLinks) return none();
      std::string text(static_cast<std::size_t>(found.st.st_size) + 1, '\0');
      const ssize_t n = ::readlinkat(found.fd.get(), "", text.data(), text.size());
      // Changed since it was measured: taken as missing, like any name that vanishes.
      if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) return none();
      text.resize(static_cast<std::size_t>(n));
      if (text.front() == '/') {
        folders.resize(1);
        ids.resize(1);
      }
      const auto parts = components(text);
      pending.insert(pending.end(), parts.rbegin(), parts.rend());
      continue;
    }
    if (S_ISDIR(found.st.st_mode)) {
      enter(std::move(found.fd), found.st);
      continue;
    }
    found.name = part;
    file = std::move(found);
  }
  if (ids.size() < root_ids.size() || !std::equal(root_ids.begin(), root_ids.end(), ids.begin())) return none();
  if (!file) {
    Found folder;
    folder.fd = std::move(folders.back());
    if (::fstat(folder.fd.get(), &folder.st) != 0) return Error::from_errno(errno);
    return finish(std::move(folder), std::filesystem::path(), [] { return -1; });
  }
  const int parent = folders.back().get();
  std::filesystem::path name(file->name);
  const std::string opened = file->name;
  return finish(std::move(*file), std::move(name),
                [&] { return ::openat(parent, opened.c_str(), kReadFlags | O_NOFOLLOW); });
}

}  // namespace

void ConfinedEntry::close() {
  if (handle_ == kNone) return;
  ::close(static_cast<int>(std::exchange(handle_, kNone)));
}

Result<std::size_t> ConfinedEntry::read(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::from_errno(errno);
  }
}

std::vector<FolderEntry> ConfinedEntry::list() const {
  std::vector<FolderEntry> out;
  // The folder was looked up with O_PATH, which lists nothing; "." from it is the same folder.
  const int fd = ::openat(static_cast<int>(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return out;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    FolderEntry entry;
    entry.name = std::filesystem::path(std::string(name));
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.is_dir = S_ISDIR(st.st_mode);
      if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) entry.size = static_cast<std::uint64_t>(st.st_size);
    }
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  return out;
}

Result<std::optional<ConfinedEntry>> open_confined(const std::filesystem::path& root,
                                                   const std::vector<std::string>& names, Lookup lookup) {
  if (lookup == Lookup::kBest) {
    if (auto found = by_kernel(root, names)) return std::move(*found);
  }
  return by_walk(root, names);
}

}  // namespace vardune::platform

// Opening a file or folder by a path below a folder so that what is opened lies in that folder,
// however its names change meanwhile. Checking a path and opening it afterwards leaves a moment
// in which a name inside can be swapped for a link that leads out; here the check is made on what
// was opened (Linux: each name opened from its folder's descriptor; Windows: the opened handle's
// final path, and the same file found there again from the folder, one name at a time).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vardune::platform {

/// One entry of a folder as the folder records it: a link is not followed.
struct FolderEntry {
  std::filesystem::path name;
  bool is_dir = false;     // a folder, never a link to one
  std::uint64_t size = 0;  // a file's length (on Linux a link's own length); 0 otherwise or when unknown
};

/// A regular file open for reading, or a folder, found inside the folder it was looked up in.
class ConfinedEntry {
 public:
  enum class Kind { kFile, kFolder };

  ConfinedEntry(ConfinedEntry&& other) noexcept
      : handle_(std::exchange(other.handle_, kNone)), kind_(other.kind_), size_(other.size_),
        name_(std::move(other.name_)) {}
  ConfinedEntry& operator=(ConfinedEntry&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, kNone);
      kind_ = other.kind_;
      size_ = other.size_;
      name_ = std::move(other.name_);
    }
    return *this;
  }
  ~ConfinedEntry() { close(); }

  Kind kind() const { return kind_; }
  /// A file's length when it was opened.
  std::uint64_t size() const { return size_; }
  /// The name under which the entry lies where a link led: a file's type is told by it.
  const std::filesystem::path& name() const { return name_; }

  /// A file's next bytes, as many as fit in `buffer`; 0 at its end.
  Result<std::size_t> read(std::span<char> buffer);
  /// A folder's entries in the order the system gives them. A folder that cannot be read lists
  /// nothing; an error while reading ends the list with the entries read so far.
  std::vector<FolderEntry> list() const;

 private:
  friend class ConfinedOpener;
  static constexpr std::intptr_t kNone = -1;
  ConfinedEntry(std::intptr_t handle, Kind kind, std::uint64_t size, std::filesystem::path name)
      : handle_(handle), kind_(kind), size_(size), name_(std::move(name)) {}
  void close();

  std::intptr_t handle_ = kNone;  // a file descriptor, or a Windows HANDLE
  Kind kind_ = Kind::kFile;
  std::uint64_t size_ = 0;
  std::filesystem::path name_;
};

/// How the Linux build looks a path up: the kernel's confined lookup (openat2) for a path
/// without links, and for everything else the walk, one name at a time, that kernels without
/// openat2 always get; or the walk alone. Windows has one way.
enum class Lookup { kBest, kWalkOnly };

/// Opens what `names` name below `root`, a canonical folder path. Each name is UTF-8 and never
/// empty, ".", "..", nor holds "/", "\" or NUL. Links are followed as long as the place they
/// lead to lies under `root`, as its canonical path would. Nothing when there is no such entry
/// or it lies outside `root` (a link out, a folder that is not searchable), or when it is neither
/// a regular file nor a folder. An error when the entry lies inside but cannot be opened (a file
/// without read permission, descriptors run out).
Result<std::optional<ConfinedEntry>> open_confined(const std::filesystem::path& root,
                                                   const std::vector<std::string>& names,
                                                   Lookup lookup = Lookup::kBest);

}  // namespace vardune::platform

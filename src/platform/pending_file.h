// A file that takes its name only once it is whole (a download, the settings): until then it is a
// hidden temporary file beside that name, ".{name}.{random}.tmp", readable by the user alone and
// never inherited by child programs. A file that is never committed is removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vardune::platform {

/// How many random digits and lower-case letters random_name_part() gives.
inline constexpr std::size_t kRandomNamePartLength = 10;

/// Random digits and lower-case letters: the part of a temporary file's name that keeps it apart
/// from another run's beside the same name.
std::string random_name_part();

class PendingFile {
 public:
  /// Creates the temporary file beside `path`; the system's error when it cannot.
  static Result<PendingFile> create(const std::filesystem::path& path);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  ~PendingFile();

  /// Appends `bytes`; the system's error when they cannot be written.
  Status write(std::string_view bytes);
  /// Flushes the file to disk and renames it over `path`. On failure the temporary file is gone
  /// and `path` untouched.
  Status commit();
  /// The same, but only where nothing holds `path` yet: false, with the temporary file gone and
  /// what holds `path` left as it is, when something does.
  Result<bool> commit_new();
  /// Closes and removes the temporary file now (nothing once committed); later writes fail.
  void discard() { abandon(); }
  /// Flushes and closes the file but leaves it whole under its temporary name, for a caller
  /// that must use it before it takes a name (a downloaded program that is tried first). It is
  /// still removed by discard() and on destruction. On failure it is gone.
  Status close() { return finish(); }
  /// Gives the file up: nothing here removes it any more (it was moved elsewhere).
  void release();

  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  PendingFile(std::filesystem::path path, std::filesystem::path temp, std::intptr_t handle)
      : path_(std::move(path)), temp_(std::move(temp)), handle_(handle) {}
  void abandon();
  // Flushes and closes the file before it takes its name; the temporary file is gone on failure.
  Status finish();

  std::filesystem::path path_;
  std::filesystem::path temp_;
  std::intptr_t handle_;  // the open file; kNone once closed
  static constexpr std::intptr_t kNone = -1;
};

}  // namespace vardune::platform

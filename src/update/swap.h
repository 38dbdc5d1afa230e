// The swap of a portable copy: the downloaded build takes the running executable's place, the
// previous build moves aside, and the program is never left without its executable.
#pragma once

#include <filesystem>
#include <functional>
#include <system_error>

#include "base/result.h"

namespace vardune::update {

/// The file operations of the swap; the real ones by default, a test's to make one fail.
struct SwapFiles {
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  /// Its outcome is never looked at.
  std::function<void(const std::filesystem::path&)> remove;
};
SwapFiles real_files();

/// Puts `fresh` in place of `exe` and keeps the previous build as `old` (an earlier `old` is
/// removed first). When `exe` cannot be moved aside, the I/O error, and `fresh` stays. When
/// `fresh` cannot take its place, `fresh` is removed and `old` moved back to `exe` before the
/// error: "No permission to replace {exe}. Run `sudo vardune update`" for a permission
/// failure, else the I/O error.
Status swap_in(const std::filesystem::path& exe, const std::filesystem::path& fresh, const std::filesystem::path& old,
               const SwapFiles& files = real_files());

}  // namespace vardune::update

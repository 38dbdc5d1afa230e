// The swap of a portable copy: the downloaded build takes the running executable's place, the
// previous build is kept beside it, and the program is never left without its executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "base/result.h"

namespace vardune::update {

/// The file operations of the swap; the real ones by default, a test's to make one fail.
struct SwapFiles {
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  /// A second name for `from` at `to` (a hard link, or a copy where the file system or its
  /// rules refuse the link).
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> keep_copy;
  /// Its outcome is never looked at.
  std::function<void(const std::filesystem::path&)> remove;
};
SwapFiles real_files();

/// How the running executable gives way to the new build.
enum class SwapWay {
  /// The previous build is kept as `old` first (a second name for the same file), then the new
  /// one is renamed over `exe` in one step: `exe` always names a whole, runnable build, however
  /// the program is interrupted. For systems that let a running program's file be replaced.
  kReplaceInPlace,
  /// `exe` is renamed to `old`, then the new build to `exe` (systems that refuse to replace a
  /// running program's file, but let it be renamed). Between the two, `exe` is missing.
  kMoveAside,
};

/// "No permission to replace {exe}. Run `sudo vardune update`" when `ec` is a permission
/// failure (denied, or not permitted); nothing otherwise.
std::optional<Error> no_permission(const std::filesystem::path& exe, std::error_code ec);

/// Puts `fresh` in place of `exe` and keeps the previous build as `old` (an earlier `old` is
/// removed first). When the previous build cannot be kept (or moved aside), `fresh` stays and
/// the error is "Could not keep the previous build as {old}" ("Could not move the previous build
/// {exe} aside to {old}") with the system's error. When `fresh` cannot take its place, `fresh`
/// is removed and the previous build is at `exe` again before the error: "Could not move the new
/// build {fresh} to {exe}" with the system's error. A permission failure at any step is
/// no_permission's sentence instead.
Status swap_in(const std::filesystem::path& exe, const std::filesystem::path& fresh, const std::filesystem::path& old,
               SwapWay way, const SwapFiles& files = real_files());

/// How long a download's temporary file may be left before a later start takes it for the
/// remains of a killed download (a download, and the check that runs the new build, are over
/// within two minutes).
inline constexpr std::int64_t kStaleDownloadSeconds = 3600;

/// What a start of the program at `exe` removes after an earlier update: the previous build
/// (`exe` with the extension "old"), unless the running file is itself a previous build or a
/// download ("vardune.old", or "vardune.update" as earlier releases named theirs: after an
/// interrupted update it may be the only build there is, and never deletes itself); and the
/// hidden files that downloads into `exe`'s folder go to first (".vardune.update.*.tmp", where
/// a new build is also tried before it takes the program's name) last written more than
/// kStaleDownloadSeconds ago, so that an update in progress is left alone.
struct LeftOvers {
  std::optional<std::filesystem::path> previous_build;
  std::vector<std::filesystem::path> stale_downloads;
};
LeftOvers left_overs(const std::filesystem::path& exe);

/// Removes what left_overs names, ignoring every failure.
void remove_left_overs(const std::filesystem::path& exe);

}  // namespace vardune::update

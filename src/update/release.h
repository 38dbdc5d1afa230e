// The pure parts of the release check and the self-update: where releases and their assets
// live on the maker's forge, what a downloaded build must begin with, when the remembered
// check is still good, the installer's command text and the names of the files beside the
// running executable.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vardune::update {

/// The release asset of the installer that updates installed copies.
inline constexpr std::string_view kInstallerAsset = "vardune-x64.msi";
/// The largest download accepted: a build is a few tens of MiB; anything far beyond that is not
/// one, and must not be read into memory.
inline constexpr std::size_t kMaxDownloadBytes = std::size_t{512} << 20;
/// The largest answer to the latest-release query.
inline constexpr std::size_t kMaxReleaseAnswerBytes = std::size_t{8} << 20;
/// How long a successful query is remembered, in seconds.
inline constexpr std::uint64_t kCheckInterval = 86'400;

/// The latest-release query on `forge` (an address without a trailing "/").
std::string latest_release_url(std::string_view forge);

/// Where the asset `asset` of release `tag` is downloaded from: the repository's download path,
/// then "v" and the tag without one leading "v" of its own (so "v0.3.6" and "0.3.6" both give
/// ".../download/v0.3.6/..."). Bytes of the tag other than letters, digits, "-", ".", "_" and
/// "~" are percent-encoded, so that a tag can never reach another path or a query.
std::string asset_url(std::string_view forge, std::string_view tag, std::string_view asset);

/// Whether `bytes` begin like a build of the kind that `asset` names: an installer package
/// (".msi", case-sensitive) the compound-file header D0 CF 11 E0, the Linux executable
/// (vardune-linux-x64) the ELF header 7F 45 4C 46, every other asset "MZ".
bool looks_like_build(std::string_view asset, std::string_view bytes);

/// How long a downloaded build may take to tell its version. It is tried before it replaces
/// anything; a real build answers at once, though a scanner may hold up a new program's first
/// start for a few seconds.
inline constexpr std::chrono::seconds kVersionCheckLimit{30};

/// Whether `output`, what a build wrote when run with `--version`, reports the version of
/// release `tag`: "vardune {version}" and an optional line end, the version giving the same
/// three numbers as the tag (parse_version).
bool reports_version(std::string_view output, std::string_view tag);

/// What the remembered check answers at `now` (Unix seconds): still good (less than a day old,
/// a clock that went back counting as no time at all) gives the remembered tag when it is newer
/// than this build, or nothing; too old (or never made) gives no answer, meaning: ask.
struct AskAgain {
  bool operator==(const AskAgain&) const = default;
};
using CachedAnswer = std::variant<AskAgain, std::optional<std::string>>;
CachedAnswer cached_answer(std::uint64_t now, std::uint64_t checked_at, const std::optional<std::string>& latest);

/// The command text that the installer's cmd.exe runs: msiexec on `msi`, passive and without a
/// restart; with `relaunch`, then the desktop of that executable.
std::string installer_command(const std::filesystem::path& msi, const std::optional<std::string>& relaunch);

/// `exe` with its extension replaced by `extension` (added when it has none): "vardune.exe" ->
/// "vardune.update", "vardune" -> "vardune.update".
std::filesystem::path beside(const std::filesystem::path& exe, std::string_view extension);

}  // namespace vardune::update

// The release check and the self-update: whether the maker's release service offers a newer
// build than this one (remembered for a day in config.json), and replacing this build with it,
// either through the system's installer (installed copies) or by swapping the executable file
// (portable copies).
//
// Callers: the `update` command, the foreground tunnel runner (the announced update) and the
// desktop's background jobs (the check at start-up, "Update and restart").
#pragma once

#include <boost/asio/awaitable.hpp>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vardune::update {

/// The running build's version, as `--version`, the user agent and the relay hello give it.
inline constexpr std::string_view kRunningVersion = VARDUNE_VERSION;

/// (major, minor, patch), compared in that order.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

/// Every leading "v" dropped, then the first three "."-separated pieces as unsigned decimal
/// numbers (an optional "+" and digits only); later pieces are ignored. Nothing when there are
/// fewer than three pieces or one of them is not such a number ("-rc1", blanks, overflow).
std::optional<Version> parse_version(std::string_view text);

/// True when both `tag` and kRunningVersion parse and the tag's triple is greater.
bool is_newer(std::string_view tag);

/// The latest release's tag, exactly as the release service names it ("v0.3.6" or "0.3.6").
/// Always asks; the remembered check in config.json is neither read nor written. Fails on a
/// transport failure, a status from 400 to 599, or an answer without a text "tag_name".
boost::asio::awaitable<Result<std::string>> fetch_latest();

/// The tag of a newer release, or nothing; never an error. Answers from config.json when the
/// last successful query is less than a day old; otherwise asks and remembers the answer. Any
/// failure (settings unreadable, query failed, settings not written) gives nothing, and a
/// failed query leaves the settings untouched, so the next call asks again. Only the two
/// update fields are written: a change that another program saved meanwhile is kept.
boost::asio::awaitable<std::optional<std::string>> check();

/// Fetches the release asset `asset` of `tag` into `destination` (created, or replaced). The
/// body goes to a hidden temporary file beside it as it arrives (never whole into memory) and
/// takes the name only once complete; when that file cannot be made, "Could not write the
/// download into {folder}" with the system's error, and when it cannot be written, "Could not
/// write the download to {file}". The bytes must begin with the signature of
/// their kind of build, and an installer (".msi") must have announced its length and arrived
/// whole, else "The download does not look like a vardune build" (with the reason for an
/// installer) and nothing is written. A status from 400 to 599 gives "Could not download
/// {address}" with the status as cause; a transport failure comes back as it is.
boost::asio::awaitable<Status> download(std::string tag, std::string asset, std::filesystem::path destination);

/// Replaces this build with release `tag`. `installed` (see is_program_files_install) starts
/// the system's installer and returns while it runs (with `relaunch`, the installer's command
/// starts the desktop again once it is done); where installed copies belong to a package
/// manager, it refuses and nothing is downloaded. A portable copy swaps its executable: the
/// new build arrives in a hidden file of this run's own beside it (a folder that this user
/// may not write: "No permission to replace {exe}. Run `sudo {exe} update`", on Windows "Run
/// `{exe} update` from an administrator's terminal"), gets the running file's permission bits,
/// and must report release `tag` when run with `--version` (within kVersionCheckLimit), else
/// "The download does not look like a vardune build" with the reason, and nothing changes. It
/// then takes the running file's name; the previous one is kept beside it with the extension
/// "old" (removed at the next start), always the build that the program's path held before:
/// when another update has replaced it since this program started, this one changes nothing
/// and says so. Where the system allows it the new build is renamed over the running file in
/// one step, so the program's path always holds a whole build; elsewhere two updates take turns
/// to swap, an earlier previous build that a program still runs from is moved out of the way,
/// and should the new build fail to take its place, the previous one is moved back. Either way
/// the program is never left without its executable. Each step that fails names itself and its
/// file, or what stood in its way: missing rights, or the programs that hold a file (swap_in).
boost::asio::awaitable<Status> install(std::string tag, bool installed, bool relaunch);

/// True when the running executable belongs to a system-wide installation that is updated by
/// the installer or the package manager rather than by swapping the file. False whenever that
/// cannot be told.
bool is_program_files_install();

}  // namespace vardune::update

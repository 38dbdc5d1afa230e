// Files that hold secrets (the settings file, the instance file) are private to the user and
// replaced atomically, so a crash or a full disk never leaves half a file behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vardune::platform {

/// Creates `dir` and its missing parents; a folder this creates is readable by the user alone.
/// An existing folder is left as it is; a file in the place of one is an error that names it
/// ("{path} is not a folder", code not_a_directory).
Status create_private_dir(const std::filesystem::path& dir);

/// Replaces `path` with `bytes`: writes a temporary file in the same folder, flushes it to disk,
/// makes it readable by the user alone and renames it over `path`. On failure `path` is
/// untouched and the temporary file is removed.
Status write_private_file(const std::filesystem::path& path, std::string_view bytes);

/// Writes `bytes` to `path` as write_private_file does, but only where nothing holds the name
/// yet: a file that appears meanwhile is never replaced. True when this made the file, false
/// when something was already there (left as it is).
Result<bool> create_private_file(const std::filesystem::path& path, std::string_view bytes);

/// The whole content of `path`. The error carries the system's code (no_such_file_or_directory
/// when the file is missing). Only a regular file is read: a named pipe, a socket or a device is
/// refused at once with "it is a named pipe, not a regular file" (a socket, a device), so that
/// such a name cannot hang the caller; a folder gives the system's is_a_directory.
Result<std::string> read_file(const std::filesystem::path& path);

/// As above, but a file of more than `max_bytes` is refused with the code file_too_large once
/// that many have been read, so that a path which names an endless device cannot hang the
/// caller or fill its memory.
Result<std::string> read_file(const std::filesystem::path& path, std::uintmax_t max_bytes);

}  // namespace vardune::platform

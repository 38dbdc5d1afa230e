#include <limits>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/wide_windows.h"

namespace vardune::platform {

// Folders under the user's profile inherit an access list that admits only that user (and the
// system), so a plain folder is already private there.
Status create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir && dir.parent_path() != dir.root_path()) {
    if (auto st = create_private_dir(dir.parent_path()); !st) return st;
  }
  if (!::CreateDirectoryW(dir.c_str(), nullptr)) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return win32_error(code);
    // Something that is not a folder holds the name.
    if (!std::filesystem::is_directory(dir, ec)) {
      return Error::from_code(std::make_error_code(std::errc::not_a_directory), dir.string() + " is not a folder");
    }
  }
  return {};
}

namespace {

Error not_a_file(std::string_view kind) {
  return Error::from_code(std::make_error_code(std::errc::invalid_argument),
                          "it is " + std::string(kind) + ", not a regular file");
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  return read_file(path, std::numeric_limits<std::uintmax_t>::max());
}

Result<std::string> read_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD code = ::GetLastError();
    // Windows refuses to open a folder as a file with "access denied"; say what it really is.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return Error::from_code(std::make_error_code(std::errc::is_a_directory));
    }
    return win32_error(code);
  }
  // A pipe or a console (a path like \\.\pipe\name or CON) would wait for a writer or a
  // keyboard; only a file on a disk is read.
  switch (::GetFileType(file.get())) {
    case FILE_TYPE_DISK: break;
    case FILE_TYPE_PIPE: return not_a_file("a named pipe");
    case FILE_TYPE_CHAR: return not_a_file("a device");
    default: return not_a_file("a special file");
  }
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return win32_error(::GetLastError());
    if (n == 0) break;
    out.append(buf, n);
    if (out.size() > max_bytes) return Error::from_code(std::make_error_code(std::errc::file_too_large));
  }
  return out;
}

}  // namespace vardune::platform

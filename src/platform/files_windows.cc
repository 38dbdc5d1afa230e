#include <limits>
#include <random>

#include "platform/files.h"
#include "platform/wide_windows.h"

namespace vardune::platform {
namespace {

std::wstring random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr wchar_t kDigits[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
  std::wstring out;
  for (int i = 0; i < 10; ++i) out.push_back(kDigits[rng() % 36]);
  return out;
}

}  // namespace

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

// Writes `bytes` to a new file beside `path`, flushed, and moves it to `path` with `move_flags`.
// False when the move found the name taken and was told not to replace it.
Result<bool> write_then_move(const std::filesystem::path& path, std::string_view bytes, DWORD move_flags) {
  const auto temp = path.parent_path() / (L"." + path.filename().wstring() + L"." + random_suffix() + L".tmp");
  Handle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return win32_error(::GetLastError());
  auto fail = [&](DWORD code) -> Error {
    file.reset();
    ::DeleteFileW(temp.c_str());
    return win32_error(code);
  };
  for (std::size_t done = 0; done < bytes.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr)) return fail(::GetLastError());
    done += written;
  }
  if (!::FlushFileBuffers(file.get())) return fail(::GetLastError());
  file.reset();
  if (!::MoveFileExW(temp.c_str(), path.c_str(), move_flags)) {
    const DWORD code = ::GetLastError();
    ::DeleteFileW(temp.c_str());
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
    return win32_error(code);
  }
  return true;
}

}  // namespace

Status write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  Result<bool> written = write_then_move(path, bytes, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!written) return std::move(written).error();
  if (!*written) return win32_error(ERROR_ALREADY_EXISTS);  // not expected when replacing
  return {};
}

Result<bool> create_private_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_then_move(path, bytes, MOVEFILE_WRITE_THROUGH);
}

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

#include "platform/confined.h"

#include <algorithm>
#include <string_view>

#include "platform/wide_windows.h"

namespace vardune::platform {

namespace {

using Opened = Result<std::optional<ConfinedEntry>>;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

/// Opens a file or a folder (backup semantics let a folder be opened), links followed.
Handle open_any(const std::filesystem::path& path, DWORD access) {
  return Handle(::CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                              nullptr));
}

/// Where the opened object really lies, every link and junction resolved ("\\?\C:\...").
std::optional<std::wstring> final_path(HANDLE h) {
  std::wstring out(MAX_PATH, L'\0');
  for (int tries = 0; tries < 3; ++tries) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < out.size()) {
      out.resize(n);
      return out;
    }
    out.resize(n);  // n is then the size that is needed
  }
  return std::nullopt;
}

/// True when `path` is `root` or lies below it. Names are compared exactly: both come from the
/// same call, which gives each name as the disk holds it, and a folder that tells case apart
/// may hold two names that differ only in case.
bool within(std::wstring_view root, std::wstring_view path) {
  while (root.size() > 1 && root.back() == L'\\') root.remove_suffix(1);
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == L'\\';
}

}  // namespace

class ConfinedOpener {
 public:
  static ConfinedEntry entry(Handle h, ConfinedEntry::Kind kind, std::uint64_t size, std::filesystem::path name) {
    const std::intptr_t raw = h ? reinterpret_cast<std::intptr_t>(h.release()) : ConfinedEntry::kNone;
    return ConfinedEntry(raw, kind, size, std::move(name));
  }
};

void ConfinedEntry::close() {
  if (handle_ == kNone) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, kNone)));
}

Result<std::size_t> ConfinedEntry::read(std::span<char> buffer) {
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buffer.data(), want, &n, nullptr)) {
    return win32_error(::GetLastError());
  }
  return static_cast<std::size_t>(n);
}

std::vector<FolderEntry> ConfinedEntry::list() const {
  std::vector<FolderEntry> out;
  if (handle_ == kNone) return out;
  std::vector<std::uint64_t> buffer(8192);  // 64 KiB, aligned for the records
  const auto bytes = reinterpret_cast<const char*>(buffer.data());
  const auto size = static_cast<DWORD>(buffer.size() * sizeof buffer[0]);
  FILE_INFO_BY_HANDLE_CLASS what = FileIdBothDirectoryRestartInfo;
  // The last call fails with ERROR_NO_MORE_FILES; any other failure ends the list as well.
  while (::GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(handle_), what, buffer.data(), size)) {
    what = FileIdBothDirectoryInfo;
    for (std::size_t at = 0;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + at);
      const std::wstring_view name(e->FileName, e->FileNameLength / sizeof(WCHAR));
      if (name != L"." && name != L"..") {
        FolderEntry entry;
        entry.name = std::filesystem::path(std::wstring(name));
        // For a reparse point the EA size field holds its tag.
        const bool link = (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                          (e->EaSize == IO_REPARSE_TAG_SYMLINK || e->EaSize == IO_REPARSE_TAG_MOUNT_POINT);
        const bool folder = e->FileAttributes & FILE_ATTRIBUTE_DIRECTORY;
        entry.is_dir = folder && !link;
        if (!folder) entry.size = static_cast<std::uint64_t>(e->EndOfFile.QuadPart);
        out.push_back(std::move(entry));
      }
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
  return out;
}

// Windows follows every link while it opens; what was opened is then checked by where it
// really lies, so a name swapped for a link meanwhile changes nothing.
Result<std::optional<ConfinedEntry>> open_confined(const std::filesystem::path& root,
                                                   const std::vector<std::string>& names, Lookup) {
  const Handle folder = open_any(root, FILE_READ_ATTRIBUTES);
  const auto root_path = folder ? final_path(folder.get()) : std::nullopt;
  if (!root_path) return Opened(std::nullopt);

  std::filesystem::path path = root;
  for (const auto& n : names) path /= utf8_path(n);
  bool readable = true;
  Handle h = open_any(path, GENERIC_READ);
  if (!h && ::GetLastError() == ERROR_ACCESS_DENIED) {
    // Enough to tell where it lies and what it is; a folder then lists nothing.
    h = open_any(path, FILE_READ_ATTRIBUTES);
    readable = false;
  }
  if (!h || ::GetFileType(h.get()) != FILE_TYPE_DISK) return Opened(std::nullopt);
  const auto opened = final_path(h.get());
  if (!opened || !within(*root_path, *opened)) return Opened(std::nullopt);

  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return win32_error(::GetLastError());
  const std::filesystem::path name = std::filesystem::path(*opened).filename();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    if (!readable) h = Handle();
    return std::optional(ConfinedOpener::entry(std::move(h), ConfinedEntry::Kind::kFolder, 0, name));
  }
  if (!readable) return win32_error(ERROR_ACCESS_DENIED);
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return std::optional(ConfinedOpener::entry(std::move(h), ConfinedEntry::Kind::kFile, size, name));
}

}  // namespace vardune::platform

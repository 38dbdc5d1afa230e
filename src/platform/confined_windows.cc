#include "platform/confined.h"

#include <winternl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>

#include "platform/confined_windows.h"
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

using NtCreateFileCall = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                          ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using NtQueryDirectoryFileCall = NTSTATUS(NTAPI*)(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG,
                                                  FILE_INFORMATION_CLASS, BOOLEAN, PUNICODE_STRING, BOOLEAN);
using NtQueryInformationFileCall = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);

/// The native calls that open a name inside an open folder, ask an open folder about one name
/// and tell a file's index alone, which the Windows API above them does not offer.
struct Native {
  NtCreateFileCall create_file = nullptr;
  NtQueryDirectoryFileCall query_directory = nullptr;
  NtQueryInformationFileCall query_information = nullptr;
  // wine reads a handle's final path from the path it was opened by, looked up again after the
  // open. Only wine's ntdll has wine_get_version.
  bool final_path_looked_up_again = false;
};

const Native& native() {
  static const Native calls = [] {
    Native n;
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return n;
    n.create_file =
        reinterpret_cast<NtCreateFileCall>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtCreateFile")));
    n.query_directory = reinterpret_cast<NtQueryDirectoryFileCall>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryDirectoryFile")));
    n.query_information = reinterpret_cast<NtQueryInformationFileCall>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryInformationFile")));
    n.final_path_looked_up_again = ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
    return n;
  }();
  return calls;
}

/// A file's index on its volume, and whether it is a folder. (GetFileInformationByHandle tells
/// the volume too, which under wine costs a call to another process, milliseconds each.)
struct Entry {
  std::uint64_t index = 0;
  bool folder = false;
};

std::optional<Entry> entry_of(HANDLE h) {
  const auto query = native().query_information;
  LARGE_INTEGER index{};  // FILE_INTERNAL_INFORMATION
  IO_STATUS_BLOCK io{};
  FILE_ATTRIBUTE_TAG_INFO attributes{};
  if (!query || !NT_SUCCESS(query(h, &io, &index, sizeof index, FileInternalInformation)) ||
      !::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &attributes, sizeof attributes)) {
    return std::nullopt;
  }
  return Entry{static_cast<std::uint64_t>(index.QuadPart), (attributes.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
}

std::optional<DWORD> volume_of(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::nullopt;
  return info.dwVolumeSerialNumber;
}

/// Opens what `name` names inside the open folder `folder` (CreateOptions `options`), with the
/// flags that open_any() gives CreateFileW.
Handle open_inside(HANDLE folder, std::wstring_view name, ACCESS_MASK access, ULONG options) {
  const auto create = native().create_file;
  if (!create || name.empty() || name.size() > 0x7FFF) return Handle();
  UNICODE_STRING text;
  text.Buffer = const_cast<PWSTR>(name.data());
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(WCHAR));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS status =
      create(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, 0, kShareAll, FILE_OPEN,
             options | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  return NT_SUCCESS(status) ? Handle(h) : Handle();
}

/// Opens the file with the index `index` by its index: wine looks for it among the entries of
/// `folder` and of the folders below it, as each entry is itself, links not followed, so it
/// finds only a file that lies there. (Windows opens it wherever it lies on the volume.)
Handle open_by_index(HANDLE folder, std::uint64_t index, ACCESS_MASK access) {
  WCHAR id[sizeof index / sizeof(WCHAR)];
  std::memcpy(id, &index, sizeof index);
  return open_inside(folder, std::wstring_view(id, std::size(id)), access,
                     FILE_OPEN_BY_FILE_ID | FILE_NON_DIRECTORY_FILE);
}

/// The file index that the open folder's own ".." entry holds: the index of the folder it lies
/// in, read through the open folder rather than by a path.
std::optional<std::uint64_t> parent_index(HANDLE folder) {
  const auto query = native().query_directory;
  if (!query) return std::nullopt;
  std::uint64_t buffer[64]{};  // one entry with a short name, aligned for the record
  WCHAR dots[] = L"..";
  UNICODE_STRING mask;
  mask.Buffer = dots;
  mask.Length = mask.MaximumLength = 2 * sizeof(WCHAR);
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = query(folder, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer,
                                FileIdBothDirectoryInformation, TRUE, &mask, TRUE);
  if (!NT_SUCCESS(status)) return std::nullopt;
  const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer);
  if (std::wstring_view(e->FileName, e->FileNameLength / sizeof(WCHAR)) != L"..") return std::nullopt;
  return static_cast<std::uint64_t>(e->FileId.QuadPart);
}

}  // namespace

namespace confined {

bool lies_at(HANDLE root, std::wstring_view root_path, std::wstring_view path, HANDLE opened, DWORD access) {
  while (root_path.size() > 1 && root_path.back() == L'\\') root_path.remove_suffix(1);
  if (!within(root_path, path)) return false;
  const auto wanted = entry_of(opened);
  auto here = entry_of(root);
  if (!wanted || !here) return false;
  // Windows names what a handle holds, and finding the same file there again only confirms it.
  // Under wine the name can be another file's, and a name found again can be a link again; there
  // each step is proven on what is open: a folder lies in the one it was opened from when it
  // holds that one as its "..", a file when its index is found among that folder's own entries.
  const bool prove = native().final_path_looked_up_again;
  const ACCESS_MASK folder_access = FILE_TRAVERSE | FILE_READ_ATTRIBUTES | (prove ? FILE_LIST_DIRECTORY : 0);
  Handle held;
  std::wstring_view rest = path.substr(root_path.size());
  for (;;) {
    while (!rest.empty() && rest.front() == L'\\') rest.remove_prefix(1);
    if (rest.empty()) break;
    const auto end = std::min(rest.find(L'\\'), rest.size());
    const std::wstring_view name = rest.substr(0, end);
    rest.remove_prefix(end);
    const bool last = rest.find_first_not_of(L'\\') == std::wstring_view::npos;
    const HANDLE folder = held ? held.get() : root;
    Handle next = last ? open_inside(folder, name, access, 0)
                       : open_inside(folder, name, folder_access, FILE_DIRECTORY_FILE);
    const auto found = next ? entry_of(next.get()) : std::nullopt;
    if (!found) return false;
    if (prove) {
      if (found->folder && parent_index(next.get()) != here->index) return false;
      if (!found->folder) {
        const Handle again = open_by_index(folder, found->index, access);
        const auto same = again ? entry_of(again.get()) : std::nullopt;
        if (!same || same->index != found->index) return false;
      }
    }
    held = std::move(next);
    here = found;
  }
  if (here->index != wanted->index) return false;
  // Indexes are per volume. wine shows one volume for a drive, whatever Linux file system holds
  // a file, so there the volume tells nothing and is not asked.
  if (prove) return true;
  const auto volume = volume_of(opened);
  return volume && volume == volume_of(held ? held.get() : root);
}

}  // namespace confined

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
// really lies, and found there again from the folder, so a name swapped for a link meanwhile
// changes nothing.
Result<std::optional<ConfinedEntry>> open_confined(const std::filesystem::path& root,
                                                   const std::vector<std::string>& names, Lookup) {
  const Handle folder = open_any(root, FILE_READ_ATTRIBUTES | FILE_TRAVERSE);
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
  if (!confined::lies_at(folder.get(), *root_path, *opened, h.get(), readable ? GENERIC_READ : FILE_READ_ATTRIBUTES)) {
    return Opened(std::nullopt);
  }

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

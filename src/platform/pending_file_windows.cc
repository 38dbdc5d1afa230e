/*
 * Writes a file through a temporary sibling that replaces the target only when complete. create
 * opens an exclusive new temporary file beside the target; write appends to it; and one of commit,
 * commit_new or abandon ends its life. commit and commit_new first flush and close through finish,
 * then rename the temporary file over the target, either replacing it or refusing when it exists.
 * Any failure after create deletes the temporary file through abandon.
 */
#include <algorithm>

#include "platform/pending_file.h"
#include "platform/wide_windows.h"

namespace vardune::platform {

namespace {

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

// A handle is inherited only when its security attributes ask for it: null never does.
Result<PendingFile> PendingFile::create(const std::filesystem::path& path) {
  // Lies in the target's folder, so the rename stays on one volume: "data.json" becomes
  // ".data.json.<random>.tmp".
  const auto temp = path.parent_path() / (L"." + path.filename().wstring() + L"." + widen(random_name_part()) + L".tmp");
  // Share mode 0 keeps others from opening it while we hold it; CREATE_NEW fails rather than reuse
  // an existing name.
  HANDLE file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return win32_error(::GetLastError());
  return PendingFile(path, temp, reinterpret_cast<std::intptr_t>(file));
}

void PendingFile::abandon() {
  if (handle_ != kNone) ::CloseHandle(as_handle(handle_));
  handle_ = kNone;
  if (!temp_.empty()) ::DeleteFileW(temp_.c_str());
  temp_.clear();
}

Status PendingFile::write(std::string_view bytes) {
  if (handle_ == kNone) return win32_error(ERROR_INVALID_HANDLE);
  for (std::size_t done = 0; done < bytes.size();) {
    // Caps each call at 1 MiB so the count fits a DWORD: 3 MiB goes as three writes, fewer when
    // WriteFile writes less.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(as_handle(handle_), bytes.data() + done, chunk, &written, nullptr)) {
      return win32_error(::GetLastError());
    }
    done += written;
  }
  return {};
}

Status PendingFile::finish() {
  if (handle_ == kNone) return win32_error(ERROR_INVALID_HANDLE);
  // The flush result is taken before closing, so the handle is closed whether or not the flush
  // worked.
  const DWORD code = ::FlushFileBuffers(as_handle(handle_)) ? 0 : ::GetLastError();
  ::CloseHandle(as_handle(handle_));
  handle_ = kNone;
  if (code == 0) return {};
  abandon();
  return win32_error(code);
}

Status PendingFile::commit() {
  if (auto st = finish(); !st) return st;
  if (!::MoveFileExW(temp_.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = ::GetLastError();
    abandon();
    return win32_error(code);
  }
  // The temporary name now denotes the target, so a later abandon must not delete it.
  temp_.clear();
  return {};
}

Result<bool> PendingFile::commit_new() {
  if (auto st = finish(); !st) return std::move(st).error();
  if (!::MoveFileExW(temp_.c_str(), path_.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = ::GetLastError();
    abandon();
    // The target already existed: the caller gets false, and the temporary file is already
    // deleted.
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
    return win32_error(code);
  }
  temp_.clear();
  return true;
}

}  // namespace vardune::platform

/*
 * Shows the shell's folder dialog: pick_folder lets one caller in at a time, makes the start
 * folder absolute and runs show_dialog on a thread of its own inside a single-threaded COM
 * apartment, then joins it. show_dialog sets the dialog to pick file-system folders, opens it at
 * the start folder when the shell can parse that path, and turns a cancel into an empty result and
 * any other failure into kNotShown.
 */
#include <shobjidl.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/folder_picker.h"
#include "platform/wide_windows.h"

namespace vardune::platform {
namespace {

// One dialog at a time: a second request while one is open gets nothing.
std::mutex dialog_open;

// Releases the held COM pointer when the scope ends, so each early return in show_dialog frees
// whatever it had created.
template <typename T>
struct Released {
  T* p = nullptr;
  ~Released() {
    if (p) p->Release();
  }
};

constexpr const char* kNotShown = "The folder picker could not be shown";

Result<std::optional<std::string>> show_dialog(const std::wstring& title, const std::optional<std::wstring>& start) {
  Released<IFileOpenDialog> dialog;
  if (FAILED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog.p)))) {
    return Error(kNotShown);
  }
  FILEOPENDIALOGOPTIONS options = 0;
  dialog.p->GetOptions(&options);
  dialog.p->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  dialog.p->SetTitle(title.c_str());
  if (start) {
    Released<IShellItem> folder;
    if (SUCCEEDED(::SHCreateItemFromParsingName(start->c_str(), nullptr, IID_PPV_ARGS(&folder.p)))) {
      dialog.p->SetFolder(folder.p);
    }
  }
  const HRESULT shown = dialog.p->Show(nullptr);
  if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::optional<std::string>();
  if (FAILED(shown)) return Error(kNotShown);
  Released<IShellItem> chosen;
  if (FAILED(dialog.p->GetResult(&chosen.p))) return Error(kNotShown);
  PWSTR path = nullptr;
  if (FAILED(chosen.p->GetDisplayName(SIGDN_FILESYSPATH, &path)) || !path) return Error(kNotShown);
  std::string folder = narrow(path);
  ::CoTaskMemFree(path);
  return std::optional<std::string>(std::move(folder));
}

}  // namespace

Result<std::optional<std::string>> pick_folder(std::string_view title, const std::optional<std::string>& start) {
  std::unique_lock lock(dialog_open, std::try_to_lock);
  // A call made while a dialog is open returns at once with no folder, the same result as a
  // cancel.
  if (!lock) return std::optional<std::string>();
  std::optional<std::wstring> from;
  if (start && !start->empty()) {
    // The shell parses only absolute paths.
    std::error_code ignored;
    from = std::filesystem::absolute(utf8_path(*start), ignored).wstring();
  }
  // The dialog needs a single-threaded COM apartment, which the calling pool thread may not be:
  // it gets a thread of its own.
  Result<std::optional<std::string>> folder = Error(kNotShown);
  std::thread dialog_thread([&] {
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) return;
    folder = show_dialog(widen(title), from);
    ::CoUninitialize();
  });
  // Joining before the return keeps folder and from, both captured by reference, alive for as long
  // as the thread uses them.
  dialog_thread.join();
  return folder;
}

}  // namespace vardune::platform

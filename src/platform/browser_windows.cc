#include "platform/browser.h"

#include <string>

#include "platform/process_windows.h"
#include "platform/wide_windows.h"

#include <shellapi.h>

namespace vardune::platform {

Status open_browser(std::string_view url) {
  if (!is_web_url(url)) return Error("Refusing to open \"" + std::string(url) + "\": not a web address");
  const std::wstring wide = widen(url);
  INT_PTR rc = 0;
  {
    // The browser inherits our environment. ShellExecute returns once the program has started
    // (it waits for the shell's hand-over, as SEE_MASK_NOASYNC does), and only then does the
    // token come back.
    WithheldFromChildren withheld;
    rc = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  }
  // Values above 32 mean success; the rest are the shell's own error numbers.
  if (rc == SE_ERR_NOASSOC)
    return Error("No browser is set for web addresses").with_hint("choose a default browser in the Windows settings");
  if (rc <= 32) return Error("Could not open the browser: the shell refused the address (error " + std::to_string(rc) + ")");
  return {};
}

}  // namespace vardune::platform

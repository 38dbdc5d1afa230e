#include "platform/browser.h"

#include <string>

#include "platform/wide_windows.h"

#include <shellapi.h>

namespace vardune::platform {

Status open_browser(std::string_view url) {
  if (!is_web_url(url)) return Error("Refusing to open \"" + std::string(url) + "\": not a web address");
  const std::wstring wide = widen(url);
  // Values above 32 mean success; the rest are the shell's own error numbers.
  const auto rc = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (rc <= 32) return Error("Could not open the browser: the shell refused the address (error " + std::to_string(rc) + ")");
  return {};
}

}  // namespace vardune::platform

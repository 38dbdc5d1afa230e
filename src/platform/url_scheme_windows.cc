#include "platform/url_scheme.h"

#include "platform/system_tools_windows.h"
#include "platform/windows_commands.h"

namespace vardune::platform {

namespace commands = windows;

Result<std::string> register_url_handler(const std::string& exe) {
  const std::string key(commands::kSchemeKey);
  for (const auto& write : commands::scheme_writes(exe)) {
    auto status = run_tool("reg", "reg.exe", write);
    if (!status) return std::move(status).error();
    // Writes made before a refusal stay; the message names the scheme's key whichever failed.
    if (*status != 0) return Error("reg.exe refused to write " + key);
  }
  return key;
}

Status unregister_url_handler() {
  // Nothing registered is success: only a key that exists and stays is a failure.
  // reg.exe answers a key that is not there with an error line and status 1: nothing to show.
  auto query = ask_tool("reg", "reg.exe", commands::scheme_query());
  if (!query) return std::move(query).error();
  if (*query != 0) return {};
  auto removed = run_tool_quietly("reg", "reg.exe", commands::scheme_removal());
  if (!removed) return std::move(removed).error();
  if (removed->exit_code == 0) return {};
  // Another `links forget` (or the user in regedit) may have removed the key between the question
  // and the removal: a key that is gone is what was asked for. Only one that stays is a failure,
  // and then reg.exe's reason is shown.
  auto again = ask_tool("reg", "reg.exe", commands::scheme_query());
  if (!again) return std::move(again).error();
  if (*again != 0) return {};
  show_tool_failure(*removed);
  return Error("reg.exe could not remove " + std::string(commands::kSchemeKey));
}

}  // namespace vardune::platform

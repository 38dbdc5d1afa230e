#include "platform/logon.h"

#include <filesystem>
#include <fstream>

#include "platform/paths.h"
#include "platform/system_tools_windows.h"
#include "platform/windows_commands.h"

namespace vardune::platform {

namespace commands = windows;

Result<std::string> register_logon_start(const std::string& exe) {
  const std::filesystem::path script = temp_dir() / commands::task_script_name();
  {
    // UTF-8 without a byte-order mark, replacing an earlier script.
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << commands::task_script(exe);
    out.close();
    if (!out) return Error::from_code(std::make_error_code(std::errc::io_error)).context("Could not write " + script.string());
  }
  auto status = run_tool("powershell", "powershell", commands::powershell_arguments(script.string()));
  // A script that PowerShell never ran stays, for the user to look at.
  if (!status) return std::move(status).error();
  std::error_code ignored;
  std::filesystem::remove(script, ignored);
  const std::string task(commands::kTaskName);
  if (*status != 0) return Error("Registering the scheduled task \"" + task + "\" failed");
  return "scheduled task \"" + task + "\", runs at logon";
}

Status unregister_logon_start() {
  const std::string task(commands::kTaskName);
  // Nothing registered is success: only a task that exists and stays is a failure.
  auto query = run_tool("schtasks", "schtasks", {"/Query", "/TN", task});
  if (!query) return std::move(query).error();
  if (*query != 0) return {};
  (void)run_tool("schtasks", "schtasks", commands::task_end());  // a task that is not running cannot be ended
  auto removed = run_tool("schtasks", "schtasks", commands::task_removal());
  if (!removed) return std::move(removed).error();
  if (*removed != 0) return Error("schtasks could not delete the scheduled task \"" + task + "\"");
  return {};
}

}  // namespace vardune::platform

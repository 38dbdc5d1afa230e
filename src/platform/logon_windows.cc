#include "platform/logon.h"

#include <filesystem>
#include <fstream>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system_tools_windows.h"
#include "platform/windows_commands.h"

namespace vardune::platform {

namespace commands = windows;

namespace {

// Whether the task scheduler lists the task. schtasks prints the task's row when it exists;
// a status of 0 alone is not enough: a tool that does not know the query (wine's) says 0 too.
Result<bool> task_listed(const std::string& task) {
  auto query = run_process({"schtasks", "/Query", "/TN", task}, {.capture_output = true});
  if (!query) return Error("Could not run schtasks", Error(query.error().chain().back()));
  return query->exit_code == 0 && query->out.find(task) != std::string::npos;
}

}  // namespace

Result<std::string> register_logon_start(const std::string& exe) {
  const std::filesystem::path script = temp_dir() / commands::task_script_name();
  {
    // Replacing an earlier script.
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << commands::task_script_file(exe);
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
  // PowerShell may end with 0 without having registered anything (a stand-in without the
  // scheduled-task commands): only a task that the scheduler lists counts.
  Result<bool> listed = task_listed(task);
  if (!listed) return std::move(listed).error();
  if (!*listed) {
    return Error("Registering the scheduled task \"" + task + "\" failed",
                 Error("PowerShell ended without an error, but the task scheduler does not list the task"));
  }
  return "scheduled task \"" + task + "\", runs at logon";
}

Status unregister_logon_start() {
  const std::string task(commands::kTaskName);
  // Nothing registered is success: only a task that exists and stays is a failure.
  Result<bool> listed = task_listed(task);
  if (!listed) return std::move(listed).error();
  if (!*listed) return {};
  (void)run_tool("schtasks", "schtasks", commands::task_end());  // a task that is not running cannot be ended
  auto removed = run_tool("schtasks", "schtasks", commands::task_removal());
  if (!removed) return std::move(removed).error();
  if (*removed != 0) return Error("schtasks could not delete the scheduled task \"" + task + "\"");
  return {};
}

}  // namespace vardune::platform

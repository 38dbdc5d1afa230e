#include "platform/logon.h"

#include <filesystem>
#include <vector>

#include "base/style.h"
#include "platform/desktop_files.h"
#include "platform/process.h"
#include "platform/xdg_linux.h"

namespace vardune::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRegistrationFailed = "Registering the systemd user service \"vardune\" failed";

Result<fs::path> unit_path() {
  Result<fs::path> home = xdg::config_home();
  if (!home) return home;
  return *home / "systemd" / "user" / std::string(kServiceUnit);
}

/// systemctl for the user's own manager, its output on the console.
Result<int> systemctl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"systemctl", "--user"});
  Result<ProcessResult> ran = run_process(arguments);
  if (!ran) return std::move(ran).error();
  return ran->exit_code;
}

}  // namespace

Result<std::string> register_logon_start(const std::string& exe) {
  Result<fs::path> path = unit_path();
  if (!path) return std::move(path).error();
  std::optional<std::string> unit = service_unit(exe);
  if (!unit) {
    return Error("systemd cannot start a program whose path holds a quote, a backslash or a control character: " +
                 style::escape_control(exe) + ". Move vardune to another folder and run `vardune service install` again");
  }
  if (Status written = xdg::write_entry(*path, *unit); !written) return std::move(written).error();
  for (auto arguments : {std::vector<std::string>{"daemon-reload"},
                         std::vector<std::string>{"enable", "--now", std::string(kServiceUnit)}}) {
    Result<int> status = systemctl(std::move(arguments));
    if (!status) return std::move(status).error();
    if (*status != 0) return Error(kRegistrationFailed);
  }
  return std::string("systemd user service \"vardune\", runs at logon");
}

Status unregister_logon_start() {
  Result<fs::path> path = unit_path();
  if (!path) return std::move(path).error();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*path, ec))) return {};
  // Stopped and disabled first: a manager that cannot do it (no session bus, say) says so on
  // the console, and removing the unit still keeps it from starting again.
  if (Result<int> disabled = systemctl({"disable", "--now", std::string(kServiceUnit)}); !disabled) {
    return std::move(disabled).error();
  }
  if (Status removed = xdg::remove_entry(*path); !removed) return removed;
  if (Result<int> reloaded = systemctl({"daemon-reload"}); !reloaded) return std::move(reloaded).error();
  return {};
}

}  // namespace vardune::platform

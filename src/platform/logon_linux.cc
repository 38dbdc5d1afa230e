#include "platform/logon.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "base/style.h"
#include "platform/desktop_files.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "platform/xdg_linux.h"

namespace vardune::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRegistrationFailed = "Registering the systemd user service \"vardune\" failed";
constexpr const char* kNoManager = "No systemd user service manager runs in this session";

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

/// The same with its output kept, for a caller that first looks at what it says.
Result<ProcessResult> systemctl_captured(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"systemctl", "--user"});
  ProcessOptions options;
  options.capture_output = true;
  return run_process(arguments, options);
}

/// systemctl's line when it found no user manager to talk to ("Failed to connect to bus: No
/// medium found": the session was not started through a login that starts one, as under su,
/// in a container or from cron); nothing when it reached one.
std::optional<std::string> no_manager(const ProcessResult& ran) {
  if (ran.exit_code == 0) return std::nullopt;
  // Remarks about the unit file may come first ("Unit ... is masked, ignoring.").
  for (std::size_t at = 0; at < ran.err.size();) {
    std::size_t end = ran.err.find('\n', at);
    if (end == std::string::npos) end = ran.err.size();
    const std::string line = ran.err.substr(at, end - at);
    if (line.starts_with("Failed to connect to") && line.find("bus") != std::string::npos) return line;
    at = end + 1;
  }
  return std::nullopt;
}

/// Passes on what a captured systemctl said, as if it had said it on the console itself.
void pass_on(const ProcessResult& ran) {
  if (!ran.out.empty()) write_std(StdStream::kOut, ran.out);
  if (!ran.err.empty()) write_std(StdStream::kErr, ran.err);
}

/// Puts the unit file back as it was before this install wrote it: the earlier one, or none.
void take_back(const fs::path& path, const std::optional<std::string>& before) {
  if (before) {
    (void)xdg::write_entry(path, *before);
  } else {
    (void)xdg::remove_entry(path);
  }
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
  std::optional<std::string> before;
  std::error_code ec;
  if (fs::is_regular_file(*path, ec)) {
    if (Result<std::string> earlier = read_file(*path); earlier) before = std::move(*earlier);
  }
  if (Status written = xdg::write_entry(*path, *unit); !written) return std::move(written).error();

  // The reload is the first call that needs the manager. Without one, systemctl says only that
  // it found no bus, which tells the user neither what is missing nor what to do.
  Result<ProcessResult> reloaded = systemctl_captured({"daemon-reload"});
  if (!reloaded) {
    take_back(*path, before);
    return std::move(reloaded).error();
  }
  if (std::optional<std::string> why = no_manager(*reloaded)) {
    take_back(*path, before);
    return Error(kNoManager, Error(*why))
        .with_hint("Log in on a desktop or over ssh (systemd starts one for each login) and run `vardune service "
                   "install` there, or run the tunnels yourself with `vardune start`");
  }
  pass_on(*reloaded);
  if (reloaded->exit_code != 0) {
    take_back(*path, before);
    return Error(kRegistrationFailed);
  }
  Result<int> enabled = systemctl({"enable", "--now", std::string(kServiceUnit)});
  if (!enabled || *enabled != 0) {
    take_back(*path, before);
    if (!enabled) return std::move(enabled).error();
    return Error(kRegistrationFailed);
  }
  return std::string("systemd user service \"vardune\", runs at logon");
}

Status unregister_logon_start() {
  Result<fs::path> path = unit_path();
  if (!path) return std::move(path).error();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*path, ec))) return {};
  // Stopped and disabled first. Without a manager there is nothing running to stop, and
  // removing the unit still keeps it from starting again: that is said once, and the reload
  // that would only fail the same way is left out.
  Result<ProcessResult> disabled = systemctl_captured({"disable", "--now", std::string(kServiceUnit)});
  if (!disabled) return std::move(disabled).error();
  const std::optional<std::string> why = no_manager(*disabled);
  if (why) {
    write_std(StdStream::kOut, style::mark_warn() + " " + kNoManager + " (systemctl: " + style::escape_control(*why) +
                                   "); the unit file is removed all the same\n");
  } else {
    pass_on(*disabled);
  }
  if (Status removed = xdg::remove_entry(*path); !removed) return removed;
  if (why) return {};
  if (Result<int> reloaded = systemctl({"daemon-reload"}); !reloaded) return std::move(reloaded).error();
  return {};
}

}  // namespace vardune::platform

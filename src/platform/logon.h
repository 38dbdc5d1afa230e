// The logon service: `vardune start` runs the tunnels of tunnels.yml whenever the user's
// session starts. Here a systemd user unit ($XDG_CONFIG_HOME/systemd/user/vardune.service)
// enabled with systemctl; on Windows a scheduled task registered through PowerShell.
//
// Blocking: both wait for the child programs they start, whose output goes to the console.
#pragma once

#include <string>

#include "base/result.h"

namespace vardune::platform {

/// Registers `exe` with the single argument "start" to run at logon, and returns how it runs,
/// for the line "vardune starts with your session: {}". Fails when the registration cannot be
/// written, the system's tool cannot be started ("Could not run {tool}") or refuses it, or (Linux)
/// no user service manager runs, with a hint on what to do; a failure leaves the registration
/// file as it was.
Result<std::string> register_logon_start(const std::string& exe);

/// Stops and removes that registration. Nothing registered is success; a registration that
/// exists and cannot be removed is an error. Without a user service manager (Linux) the file is
/// removed all the same, after one line that says so.
Status unregister_logon_start();

}  // namespace vardune::platform

// The vardune:// link handler: the desktop opens such links with `vardune gui LINK`. Here an
// XDG desktop entry ($XDG_DATA_HOME/applications/vardune-url.desktop) made the scheme's default
// handler with xdg-mime, naming the program or, when not every opener of links can start it from
// its own path, a symbolic link to it ($XDG_DATA_HOME/vardune/vardune); on Windows the scheme's
// key under HKCU\Software\Classes, written with reg.exe.
//
// Blocking: both wait for the child programs they start, whose output goes to the console.
#pragma once

#include <string>

#include "base/result.h"

namespace vardune::platform {

/// Registers `exe` as the handler and returns where the registration lives (the desktop file,
/// the registry key). Fails when it cannot be written, or the system's tool cannot be started
/// ("Could not run {tool}") or refuses it; what was written until then stays.
Result<std::string> register_url_handler(const std::string& exe);

/// Removes the registration. Nothing registered is success; a registration that exists and
/// cannot be removed is an error.
Status unregister_url_handler();

}  // namespace vardune::platform

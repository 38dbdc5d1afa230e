// Launch at login: whether the desktop window starts, hidden in the tray, when the user logs on.
// Here an XDG autostart entry ($XDG_CONFIG_HOME/autostart/vardune.desktop, else under
// $HOME/.config) that runs "{exe}" gui --hidden; on Windows the value "vardune" under the
// user's Run key, written with reg.exe.
//
// Blocking and quick: the settings page calls these on the UI thread.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace vardune::platform {

/// Whether the entry exists. False when that cannot be told.
bool launch_at_login();

/// Adds the entry for `exe` (replacing an older one) or removes it (none there is fine).
/// True when the system took the change, false when it refused it (reg.exe's exit status); an
/// error when the change could not be attempted (the entry could not be written or removed,
/// reg.exe could not be started), to be shown as it is.
Result<bool> set_launch_at_login(bool on, const std::filesystem::path& exe);

}  // namespace vardune::platform

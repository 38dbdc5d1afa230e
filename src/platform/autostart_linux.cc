/*
 * Launch at login here is the autostart file under the XDG config home: its presence is the
 * answer, and writing or removing it is the change.
 */
#include "platform/autostart.h"

#include "platform/desktop_files.h"
#include "platform/xdg_linux.h"

namespace vardune::platform {

namespace fs = std::filesystem;

namespace {

Result<fs::path> entry_path() {
  Result<fs::path> home = xdg::config_home();
  if (!home) return home;
  return *home / "autostart" / "vardune.desktop";
}

}  // namespace

bool launch_at_login() {
  Result<fs::path> path = entry_path();
  std::error_code ec;
  // An unknown config home or a failed check (ec) reads as off.
  return path && fs::is_regular_file(*path, ec);
}

Result<bool> set_launch_at_login(bool on, const fs::path& exe) {
  Result<fs::path> path = entry_path();
  if (!path) return std::move(path).error();
  Status changed = on ? xdg::write_entry(*path, autostart_entry(exe.string())) : xdg::remove_entry(*path);
  if (!changed) return std::move(changed).error();
  return true;
}

}  // namespace vardune::platform

#include "platform/url_scheme.h"

#include <filesystem>

#include "platform/desktop_files.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/xdg_linux.h"

namespace vardune::platform {

namespace fs = std::filesystem;

namespace {

Result<fs::path> entry_path() {
  Result<fs::path> home = xdg::data_home();
  if (!home) return home;
  return *home / "applications" / std::string(kUrlHandlerEntry);
}

// A symbolic link to the program, for a program whose own path not every opener of links can
// start (a blank, "$" or "%" in it): its path is the data folder's, which usually is plain.
Result<fs::path> launcher_path() {
  Result<fs::path> home = xdg::data_home();
  if (!home) return home;
  return *home / "vardune" / "vardune";
}

// Points the launcher at `exe`, replacing an earlier one in one step.
Status place_launcher(const fs::path& launcher, const std::string& exe) {
  if (Status made = create_private_dir(launcher.parent_path()); !made) {
    return std::move(made).error().context("Could not create " + launcher.parent_path().string());
  }
  const fs::path fresh = launcher.string() + ".new";
  std::error_code ec;
  fs::remove(fresh, ec);
  fs::create_symlink(exe, fresh, ec);
  if (!ec) fs::rename(fresh, launcher, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(fresh, ignored);
    return Error::from_code(ec).context("Could not write " + launcher.string());
  }
  return {};
}

}  // namespace

Result<std::string> register_url_handler(const std::string& exe) {
  Result<fs::path> path = entry_path();
  if (!path) return std::move(path).error();
  Result<fs::path> launcher = launcher_path();
  if (!launcher) return std::move(launcher).error();
  const std::string launcher_text = launcher->string();
  const std::string_view handler = handler_path(exe, launcher_text);
  // A launcher left from a registration of another copy would only mislead.
  Status launched = handler == launcher_text ? place_launcher(*launcher, exe) : xdg::remove_entry(*launcher);
  if (!launched) return std::move(launched).error();
  if (Status written = xdg::write_entry(*path, url_handler_entry(handler)); !written) return std::move(written).error();
  Result<ProcessResult> ran =
      run_process({"xdg-mime", "default", std::string(kUrlHandlerEntry), std::string(kSchemeMimeType)});
  if (!ran) return std::move(ran).error();
  if (ran->exit_code != 0) return Error("xdg-mime refused to register " + path->string());
  return path->string();
}

Status unregister_url_handler() {
  Result<fs::path> path = entry_path();
  if (!path) return std::move(path).error();
  if (Status removed = xdg::remove_entry(*path); !removed) return removed;
  Result<fs::path> launcher = launcher_path();
  if (!launcher) return std::move(launcher).error();
  return xdg::remove_entry(*launcher);
}

}  // namespace vardune::platform

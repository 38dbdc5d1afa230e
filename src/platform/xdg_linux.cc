/*
 * Resolves the per-user XDG config and data folders from the environment, and writes or removes
 * the files kept there, adding the failing path to each error.
 */
#include "platform/xdg_linux.h"

#include <cstdlib>

#include "platform/files.h"

namespace vardune::platform::xdg {

namespace fs = std::filesystem;

namespace {

// A variable that is set but empty counts as unset, so the fallback to HOME applies.
const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

Result<fs::path> base_dir(const char* variable, const char* under_home, const char* missing) {
  if (const char* dir = non_empty_env(variable)) return fs::path(dir);
  if (const char* home = non_empty_env("HOME")) return fs::path(home) / under_home;
  return Error(missing);
}

}  // namespace

Result<fs::path> config_home() { return base_dir("XDG_CONFIG_HOME", ".config", "No config directory"); }

Result<fs::path> data_home() { return base_dir("XDG_DATA_HOME", ".local/share", "No data directory"); }

Status write_entry(const fs::path& path, const std::string& text) {
  if (auto made = create_private_dir(path.parent_path()); !made) {
    return std::move(made).error().context("Could not create " + path.parent_path().string());
  }
  if (auto written = write_private_file(path, text); !written) {
    return std::move(written).error().context("Could not write " + path.string());
  }
  return {};
}

Status remove_entry(const fs::path& path) {
  std::error_code ec;
  // std::filesystem::remove reports a missing path by returning false without setting an error, so
  // only a failed removal reaches the error branch.
  fs::remove(path, ec);
  if (ec) return Error::from_code(ec).context("Could not remove " + path.string());
  return {};
}

}  // namespace vardune::platform::xdg

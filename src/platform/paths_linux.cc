#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/paths.h"

namespace vardune::platform {
namespace {

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

Result<std::filesystem::path> settings_dir() {
  if (const char* xdg = non_empty_env("XDG_CONFIG_HOME")) return std::filesystem::path(xdg) / "vardune";
  if (const char* home = non_empty_env("HOME")) return std::filesystem::path(home) / ".config" / "vardune";
  return Error("No config directory");
}

Result<std::filesystem::path> executable_path() {
  // Read once, at start-up, and kept: once a self-update has put a new build in its place,
  // /proc/self/exe names the previous build ("vardune.old") or a deleted file, while a relaunch
  // and the launch-at-login entry need the path the program is installed at.
  static std::mutex lock;
  static std::optional<std::filesystem::path> known;
  std::lock_guard hold(lock);
  if (known) return *known;
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::from_code(ec);
  // Read once another update has put its build at the program's path (as this process started),
  // the link names the file this process runs from "{path} (deleted)": the program is at {path}.
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string text = path.string();
  if (text.ends_with(kDeleted) && !std::filesystem::equivalent(path, "/proc/self/exe", ec)) {
    path = text.substr(0, text.size() - kDeleted.size());
  }
  known = path;
  return path;
}

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto path = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : path;
}

}  // namespace vardune::platform

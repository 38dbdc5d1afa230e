// A private settings home for a test that runs the program's code in the test process: a fresh
// temporary folder is HOME and its "config" folder XDG_CONFIG_HOME, so the settings folder is
// config/vardune under it (not created here: loading creates it). VARDUNE_SERVER and
// VARDUNE_TOKEN are unset, or set for a device linked through the environment. The environment
// is put back and the folder removed when the object goes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace vardune::testing {

class SettingsHome {
 public:
  /// A device that is not linked.
  SettingsHome() : SettingsHome(nullptr, nullptr) {}
  /// A device linked to `server` with `token` through the environment.
  SettingsHome(const std::string& server, const std::string& token) : SettingsHome(server.c_str(), token.c_str()) {}

  /// HOME.
  const std::filesystem::path& dir() const { return dir_.path(); }
  /// XDG_CONFIG_HOME.
  std::filesystem::path config_home() const { return dir_.path() / "config"; }
  std::filesystem::path settings_dir() const { return config_home() / "vardune"; }
  std::filesystem::path config_file() const { return settings_dir() / "config.json"; }
  /// Writes config.json with exactly `text`.
  void write_config(const std::string& text) const { write_file(config_file(), text); }
  /// Sets (or, with nothing, unsets) one of the variables that the home puts back: HOME,
  /// XDG_CONFIG_HOME, VARDUNE_SERVER or VARDUNE_TOKEN.
  void set(const char* name, const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  SettingsHome(const char* server, const char* token)
      : home_("HOME", dir_.str()),
        config_home_("XDG_CONFIG_HOME", config_home().string()),
        server_("VARDUNE_SERVER", server),
        token_("VARDUNE_TOKEN", token) {}

  TempDir dir_{"home"};
  // Declared after the folder, so they are put back before it is removed.
  ScopedEnv home_;
  ScopedEnv config_home_;
  ScopedEnv server_;
  ScopedEnv token_;
};

}  // namespace vardune::testing

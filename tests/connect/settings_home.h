// A private settings folder for one test: XDG_CONFIG_HOME and HOME point into a fresh temporary
// directory, VARDUNE_SERVER and VARDUNE_TOKEN are unset, and everything is restored afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "support/test_env.h"

namespace vardune::connect::testing {

class SettingsHome {
 public:
  // Saves all four variables first, an unset one as nullopt, so the destructor can put back the
  // exact state.
  SettingsHome() {
    for (const char* name : {"XDG_CONFIG_HOME", "HOME", "VARDUNE_SERVER", "VARDUNE_TOKEN"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The folder name joins suite, test and process id so that tests and parallel runs do not
    // share one; remove_all clears anything left under that name.
    root_ = std::filesystem::temp_directory_path() /
            ("vardune-connect-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" +
             std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    // config.json goes under root/vardune, so that subfolder must exist before write_config.
    std::filesystem::create_directories(root_ / "vardune");
    set("XDG_CONFIG_HOME", root_.string());
    set("HOME", root_.string());
    set("VARDUNE_SERVER", std::nullopt);
    set("VARDUNE_TOKEN", std::nullopt);
  }
  ~SettingsHome() {
    // Restores the variables first, then deletes the folder; the error_code overload keeps removal
    // failures from throwing out of the destructor.
    for (const auto& [name, value] : saved_) set(name, value);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  SettingsHome(const SettingsHome&) = delete;
  SettingsHome& operator=(const SettingsHome&) = delete;

  /// Writes config.json with exactly `text`.
  void write_config(const std::string& text) const {
    // Binary mode writes the bytes exactly, with no newline translation.
    std::ofstream(root_ / "vardune" / "config.json", std::ios::binary) << text;
  }

  // Sets or unsets one variable; setenv's overwrite flag of 1 replaces an existing value.
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  std::filesystem::path root_;
  // The names point to string literals, which live for the whole program.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace vardune::connect::testing

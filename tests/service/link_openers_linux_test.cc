// vardune:// links opened as the desktop opens them, through the real openers where they are
// installed: the generic xdg-open (no desktop environment) and GLib's gio, which the desktops
// and browsers built on GLib use. The program is copied into folders whose names hold what
// desktop entries quote or escape, registers itself with `links register`, and is then
// swapped for a recorder of its arguments, so that no window opens.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/process_run.h"
#include "support/temp_dir.h"

// GCC 12 takes the copy of a short string in std::string's move constructor, inlined into these
// tests from operator+, for one that runs past the string's end; it does not. The tests build
// their command lines and expected outputs that way throughout.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"

namespace vardune {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::shell_quoted;

const fs::path kProgram = VARDUNE_BUILD_DIR "/vardune-stripped";
constexpr const char* kLink = "vardune://invite/T0K?server=https%3A%2F%2Frelay.test";

bool installed(const std::string& tool) {
  return std::system(("command -v " + tool + " > /dev/null 2>&1").c_str()) == 0;
}

/// A fresh environment per run, so that no desktop of the machine running the tests (its
/// XDG_CURRENT_DESKTOP, a session bus) picks another opener. xdg-open opens links only where a
/// display is named; nothing needs to answer there.
std::string clean_env(const fs::path& home) {
  return "env -i PATH=/usr/bin:/bin HOME=" + shell_quoted(home.string()) +
         " XDG_DATA_HOME=" + shell_quoted((home / "data").string()) +
         " XDG_CONFIG_HOME=" + shell_quoted((home / "config").string()) +
         " XDG_CACHE_HOME=" + shell_quoted((home / "cache").string()) + " DISPLAY=:99 RECORD=" +
         shell_quoted((home / "record").string()) + " ";
}

TEST(LinkOpenersTest, BothOpenersStartTheProgramWhereverItLies) {
  if (!installed("xdg-mime")) GTEST_SKIP() << "xdg-mime (xdg-utils) is not installed";
  std::vector<std::string> openers;
  if (installed("xdg-open")) openers.push_back("xdg-open");
  if (installed("gio")) openers.push_back("gio open");
  if (openers.empty()) GTEST_SKIP() << "neither xdg-open nor gio is installed";

  struct Folder {
    const char* name;
    const char* reason;
  };
  const Folder folders[] = {
      {"plain", "nothing to quote"},
      {"a b", "a blank, which the generic xdg-open splits at"},
      {"cost$HOME", "a dollar sign, reserved in Exec"},
      {"100%", "a percent sign, a field code unless doubled"},
      {"a b 100% cost$HOME", "all of them"},
  };
  for (const auto& folder : folders) {
    testing::TempDir home("openers");
    const fs::path exe = home.path() / folder.name / "vardune";
    fs::create_directories(exe.parent_path());
    fs::copy_file(kProgram, exe);
    const fs::path log = home.path() / "log";
    const int registered =
        std::system((clean_env(home.path()) + shell_quoted(exe.string()) + " links register > " +
                     shell_quoted(log.string()) + " 2>&1")
                        .c_str());
    ASSERT_EQ(registered, 0) << folder.name << ": " << read_all(log);
    const std::string entry = read_all(home.path() / "data" / "applications" / "vardune-url.desktop");

    // The recorder takes the program's place (written aside and renamed: a reader never sees
    // half of it).
    fs::remove(exe);
    testing::write_file(exe, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$RECORD.new\" && mv \"$RECORD.new\" \"$RECORD\"\n");
    fs::permissions(exe, fs::perms(0755), fs::perm_options::replace);

    const fs::path record = home.path() / "record";
    for (const auto& opener : openers) {
      fs::remove(record);
      const int opened = std::system((clean_env(home.path()) + opener + " " + shell_quoted(kLink) + " > " +
                                      shell_quoted(log.string()) + " 2>&1")
                                         .c_str());
      // gio ends once the handler has started, xdg-open once it has ended.
      const bool ran = opened == 0 && testing::eventually([&] { return fs::exists(record); });
      EXPECT_TRUE(ran && read_all(record) == std::string("gui\n") + kLink + "\n")
          << opener << " with the program in \"" << folder.name << "\" (" << folder.reason << "): status " << opened
          << "\n" << read_all(log) << "recorded: " << (ran ? read_all(record) : "nothing") << "\n" << entry;
    }
  }
}

}  // namespace
}  // namespace vardune

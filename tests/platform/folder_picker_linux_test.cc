// The folder dialog through stand-ins for the dialog programs: scripts named zenity and kdialog on
// a PATH of their own that record their arguments and answer as told.
#include "platform/folder_picker.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "serve/loopback.h"

namespace vardune::platform {
namespace {

namespace fs = std::filesystem;

// What a stand-in dialog does: print `out` and exit with `status`; absent when not installed.
struct Dialog {
  // With installed false no script is written, so the name is absent from the test PATH and the
  // picker must treat that dialog as not installed.
  bool installed = false;
  std::string out;
  int status = 0;
};

class PathOf {
 public:
  explicit PathOf(const fs::path& dir) {
    const char* old = std::getenv("PATH");
    if (old) saved_ = old;
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~PathOf() {
    if (saved_) ::setenv("PATH", saved_->c_str(), 1);
  }

 private:
  std::optional<std::string> saved_;
};

// Writes a shell script that records each argument on its own line in name.args, prints out
// without a trailing newline of its own, and exits with status.
void install(const fs::path& dir, const std::string& name, const Dialog& d) {
  if (!d.installed) return;
  const fs::path script = dir / name;
  std::ofstream(script) << "#!/bin/sh\n"
                        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << (dir / (name + ".args")).string()
                        << "\"\n"
                        << "printf '%s' '" << d.out << "'\n"
                        << "exit " << d.status << "\n";
  // The execute bit is what lets a PATH lookup run the script.
  fs::permissions(script, fs::perms::owner_all);
}

// An empty result means the .args file was never written, so that dialog was never started. This
// is how the test asserts that kdialog was not asked.
std::optional<std::vector<std::string>> args_of(const fs::path& dir, const std::string& name) {
  std::ifstream in(dir / (name + ".args"));
  if (!in) return std::nullopt;
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  return args;
}

TEST(FolderPickerTest, ZenityThenKdialog) {
  using Args = std::vector<std::string>;
  // Zenity gets the start folder as --filename= with a trailing slash, while kdialog gets it bare
  // as the last argument.
  const Args zenity_args{"--file-selection", "--directory", "--title", "Folder to share", "--filename=/srv/"};
  const Args kdialog_args{"--title", "Folder to share", "--getexistingdirectory", "/srv"};
  struct Case {
    Dialog zenity;
    Dialog kdialog;
    std::optional<std::string> want;
    std::optional<Args> want_zenity;
    std::optional<Args> want_kdialog;
    const char* why;
    // Set when no dialog could be shown: nothing was chosen, and the user must be told.
    std::optional<std::string> want_error = std::nullopt;
  };
  const std::string none = "No folder picker is installed (zenity or kdialog)";
  const std::string failed = "The folder picker could not be shown";
  // By these rows, status 1 is a cancel and ends the search with no folder. Status 255 from zenity
  // falls through to kdialog. A non-cancel failure with nothing left to try becomes the failed
  // error.
  const Case cases[] = {
      {{true, "/srv/site\n", 0}, {true, "/other\n", 0}, "/srv/site", zenity_args, std::nullopt,
       "zenity's choice; kdialog is not asked"},
      {{true, "", 1}, {true, "/other\n", 0}, std::nullopt, zenity_args, std::nullopt,
       "cancelled in zenity: no folder, and no second dialog"},
      {{false}, {true, "/home/ada/site\n", 0}, "/home/ada/site", std::nullopt, kdialog_args,
       "no zenity: kdialog"},
      {{true, "", 255}, {true, "/home/ada\n", 0}, "/home/ada", zenity_args, kdialog_args,
       "zenity that cannot show a dialog: kdialog"},
      {{false}, {true, "", 1}, std::nullopt, std::nullopt, kdialog_args, "cancelled in kdialog"},
      {{false}, {false}, std::nullopt, std::nullopt, std::nullopt, "neither installed: said so", none},
      {{true, "", 255}, {false}, std::nullopt, zenity_args, std::nullopt, "zenity failed, no kdialog", failed},
      {{false}, {true, "", 254}, std::nullopt, std::nullopt, kdialog_args, "kdialog failed", failed},
      {{true, "\n", 0}, {false}, std::nullopt, zenity_args, std::nullopt, "an empty answer is no folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh folder per row keeps a previous row's .args file from being read as this row's call.
    vardune::testing::TempDir dir;
    install(dir.path(), "zenity", c.zenity);
    install(dir.path(), "kdialog", c.kdialog);
    // Declared after the scripts exist, and destroyed at the end of each iteration, so PATH is set
    // again for every row.
    PathOf path(dir.path());
    const auto picked = pick_folder("Folder to share", "/srv");
    if (c.want_error) {
      ASSERT_FALSE(picked.ok());
      EXPECT_EQ(picked.error().to_string(), *c.want_error);
    } else {
      ASSERT_TRUE(picked.ok()) << picked.error().to_string();
      EXPECT_EQ(*picked, c.want);
    }
    EXPECT_EQ(args_of(dir.path(), "zenity"), c.want_zenity);
    EXPECT_EQ(args_of(dir.path(), "kdialog"), c.want_kdialog);
  }
}

TEST(FolderPickerTest, StartFolderIsAbsoluteAndOptional) {
  struct Case {
    std::optional<std::string> start;
    std::vector<std::string> want_tail;
    const char* why;
  };
  const Case cases[] = {
      {std::nullopt, {"Folder to share"}, "no start folder: no --filename"},
      {"", {"Folder to share"}, "an empty one neither"},
      {"--help", {"Folder to share", "--filename=" + (fs::current_path() / "--help").string() + "/"},
       "a relative folder is made absolute, so it can never read as an option"},
      {"/srv/", {"Folder to share", "--filename=/srv/"}, "a trailing slash is not doubled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    vardune::testing::TempDir dir;
    install(dir.path(), "zenity", {true, "/x\n", 0});
    PathOf path(dir.path());
    (void)pick_folder("Folder to share", c.start);
    auto args = args_of(dir.path(), "zenity");
    ASSERT_TRUE(args);
    // Skips the three fixed leading arguments, leaving the title and, if present, the --filename
    // option. For "--help" the option becomes the current folder joined with "--help", plus a
    // slash.
    EXPECT_EQ(std::vector<std::string>(args->begin() + 3, args->end()), c.want_tail);
  }
}

}  // namespace
}  // namespace vardune::platform

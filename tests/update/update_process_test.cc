// `vardune update` end to end: a copy of the real binary in a folder of the test's own, a fake
// forge on loopback, and what is left on disk afterwards. On Windows the copy swaps its own
// running executable, which is exactly what that system makes hard.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "support/closed_port.h"
#include "support/fake_release.h"
#include "support/process_run.h"

namespace vardune {
namespace {

namespace fs = std::filesystem;

// The program without its debug information: quick to copy, serve and compare.
const fs::path kProgram = VARDUNE_BUILD_DIR "/vardune-stripped";
using testing::FakeRelease;
using testing::ProcessOutcome;
using testing::read_all;
using testing::shell_quoted;

#ifdef _WIN32
constexpr const char* kAsset = "vardune-windows-x64.exe";
constexpr const char* kExecutable = "vardune.exe";
// A build for another system than this one.
const std::string kForeignBuild = std::string("\x7F" "ELF", 4) + " this is a Linux build";
#else
constexpr const char* kAsset = "vardune-linux-x64";
constexpr const char* kExecutable = "vardune";
const std::string kForeignBuild = "MZ this is a Windows build";
#endif

class UpdateProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::copy_file(kProgram, exe_);
#ifndef _WIN32
    fs::permissions(exe_, fs::perms(0750), fs::perm_options::replace);
#endif
  }
  ProcessOutcome update(const std::string& env = "") {
    return home_.run(exe_, {"update"}, "VARDUNE_RELEASE_URL=" + shell_quoted(forge_.url()) + " " + env);
  }
  std::string asset_url(const std::string& version) const {
    return forge_.url() + FakeRelease::asset_path(version, kAsset);
  }
  /// Only the executable itself is in its folder: no download or previous build left behind.
  void expect_untouched(const std::string& why) {
    EXPECT_TRUE(read_all(exe_) == read_all(kProgram)) << why;
    EXPECT_FALSE(fs::exists(bin_ / "vardune.update")) << why;
    EXPECT_FALSE(fs::exists(bin_ / "vardune.old")) << why;
  }

  testing::ScratchHome home_{"update"};
  fs::path bin_ = home_.dir() / "my bin";
  fs::path exe_ = bin_ / kExecutable;
  FakeRelease forge_;
};

TEST_F(UpdateProcessTest, TheLatestVersionIsSaidSo) {
  for (const char* tag : {"v0.3.5", "0.3.5", "0.4"}) {
    forge_.latest(tag);
    ProcessOutcome r = update();
    EXPECT_EQ(r.status, 0) << tag << ": " << r.err;
    EXPECT_EQ(r.out, "✓ vardune 0.3.5 is the latest version\n") << tag;
    EXPECT_EQ(r.err, "");
  }
  ASSERT_EQ(forge_.latest_requests().size(), 3u) << "the command always asks";
  EXPECT_EQ(forge_.latest_requests()[0].user_agent, "vardune/0.3.5");
  expect_untouched("nothing to update");
}

TEST_F(UpdateProcessTest, ANewerBuildTakesThePlaceOfThePortableCopy) {
  const std::string previous = read_all(exe_);
  // The same program with a marker behind it: still an executable, yet told apart from the copy.
  const std::string fresh = previous + "newer build";
  forge_.latest("v0.3.6");
  forge_.asset("0.3.6", kAsset, fresh);

  ProcessOutcome r = update();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Updating vardune 0.3.5 to v0.3.6\n✓ Updated to vardune v0.3.6\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(read_all(exe_) == fresh) << "the new build is in place";
  EXPECT_TRUE(read_all(bin_ / "vardune.old") == previous) << "the previous one is kept beside it";
  EXPECT_FALSE(fs::exists(bin_ / "vardune.update"));
#ifndef _WIN32
  EXPECT_EQ(fs::status(exe_).permissions(), fs::perms(0750)) << "the mode is kept";
#endif

  ProcessOutcome version = home_.run(exe_, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vardune 0.3.5\n");
}

TEST_F(UpdateProcessTest, AFailedDownloadChangesNothing) {
  forge_.latest("v0.3.6");
  forge_.asset("0.3.7", kAsset, kForeignBuild);
  struct Case {
    const char* tag;
    std::string error;
    const char* reason;
  };
  const Case cases[] = {
      {"v0.3.6",
       "Could not download " + asset_url("0.3.6") + ": HTTP status client error (404 Not Found) for url (" +
           asset_url("0.3.6") + ")",
       "no such asset"},
      {"v0.3.7", "The download does not look like a vardune build", "a build of another system"},
  };
  for (const auto& c : cases) {
    forge_.latest(c.tag);
    ProcessOutcome r = update();
    EXPECT_EQ(r.status, 1) << c.reason;
    EXPECT_EQ(r.out, std::string("Updating vardune 0.3.5 to ") + c.tag + "\n") << c.reason;
    EXPECT_EQ(r.err, "✗ " + c.error + "\n") << c.reason;
    expect_untouched(c.reason);
  }
}

TEST_F(UpdateProcessTest, AHostileTagNeitherDrivesTheTerminalNorLeavesTheReleasePath) {
  // Pieces after the third do not count, so this tag is "newer"; it carries an escape sequence
  // and a way up the forge's paths.
  forge_.latest(R"(v0.3.6.\u001b[2J/../../x)");
  ProcessOutcome r = update();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Updating vardune 0.3.5 to v0.3.6.\\x1b[2J/../../x\n");
  const std::string url = forge_.url() + "/kembro/vardune/releases/download/v0.3.6.%1B%5B2J%2F..%2F..%2Fx/" + kAsset;
  EXPECT_EQ(r.err, "✗ Could not download " + url + ": HTTP status client error (404 Not Found) for url (" + url + ")\n");
  expect_untouched("nothing was downloaded");
}

// Both need what only Linux has here: a library preloaded into the program, and package folders.
#ifndef _WIN32
TEST_F(UpdateProcessTest, ANewBuildThatCannotTakeItsPlaceLeavesTheOldOneRunnable) {
  forge_.latest("v0.3.6");
  forge_.asset("0.3.6", kAsset, std::string("\x7F" "ELF", 4) + "never lands");
  // Renaming the download into place fails as if the folder refused it.
  ProcessOutcome r = update("LD_PRELOAD=" + shell_quoted(VARDUNE_BUILD_DIR "/libfail_rename_preload.so") +
                            " VARDUNE_FAIL_RENAME_FROM=vardune.update VARDUNE_FAIL_RENAME_ERRNO=13"
                            " ASAN_OPTIONS=verify_asan_link_order=0");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "✗ No permission to replace " + exe_.string() + ". Run `sudo vardune update`\n");
  expect_untouched("the previous build is back under its own name");
  ProcessOutcome version = home_.run(exe_, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vardune 0.3.5\n");
}

// However an update is interrupted, the program's path holds a whole build that runs; and
// whichever build the user starts afterwards never deletes the file it runs from.
TEST_F(UpdateProcessTest, AnUpdateKilledAtAnyStepLeavesARunnableProgram) {
  const std::string previous = read_all(exe_);
  const std::string fresh = previous + "newer build";
  forge_.latest("v0.3.6");
  forge_.asset("0.3.6", kAsset, fresh);
  struct Case {
    const char* kill_at;
    const char* reason;
  };
  const Case cases[] = {
      {"rename:.vardune.update.*", "the download is written but not yet named"},
      {"link:vardune", "before the previous build gets its second name"},
      {"link:vardune:after", "once the previous build has its second name"},
      {"rename:vardune", "before the running file would be renamed aside"},
      {"rename:vardune:after", "once the running file would have been renamed aside"},
      {"rename:vardune.update", "before the new build takes the program's name"},
      {"rename:vardune.update:after", "once the new build has the program's name"},
  };
  const std::string preload =
      "LD_PRELOAD=" + shell_quoted(VARDUNE_BUILD_DIR "/libkill_at_preload.so") + " ASAN_OPTIONS=verify_asan_link_order=0";
  for (const auto& c : cases) {
    fs::remove_all(bin_);
    SetUp();
    update(preload + " VARDUNE_KILL_AT=" + shell_quoted(c.kill_at));
    ASSERT_TRUE(fs::exists(exe_)) << c.reason << ": the program is gone";
    const std::string now = read_all(exe_);
    EXPECT_TRUE(now == previous || now == fresh) << c.reason << ": the program is a whole build";

    // A download that was killed is cleared away by a later start once it is old enough.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (const auto& entry : fs::directory_iterator(bin_)) {
      if (entry.path().filename().string().starts_with(".vardune.update.")) fs::last_write_time(entry.path(), long_ago);
    }
    for (const char* name : {"vardune.old", "vardune.update", "vardune"}) {
      const fs::path build = bin_ / name;
      if (!fs::exists(build)) continue;
      ProcessOutcome version = home_.run(build, {"--version"});
      EXPECT_EQ(version.out, "vardune 0.3.5\n") << c.reason << ": " << name << " runs";
      EXPECT_TRUE(fs::exists(build)) << c.reason << ": " << name << " deleted the file it runs from";
    }
    // Once the program has run, neither the previous build nor a broken-off download is left (a
    // whole download that never took its place may stay, as after a failed swap).
    for (const auto& entry : fs::directory_iterator(bin_)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "vardune" || name == "vardune.update") << c.reason << ": " << name << " is left";
    }
  }
}

// After the swap the running file's own name is the previous build's (or a deleted file's):
// "Update and restart" must start the program where it is installed, which now holds the new
// build.
TEST(UpdateRelaunchTest, TheRelaunchStartsTheNewBuildWhereTheProgramIsInstalled) {
  testing::ScratchHome home("relaunch");
  const fs::path installed = home.dir() / "my bin" / "swap_self";
  const fs::path fresh = home.dir() / "my bin" / "swap_self.update";
  fs::create_directories(installed.parent_path());
  fs::copy_file(VARDUNE_BUILD_DIR "/swap_self", installed);
  testing::write_file(fresh, read_all(installed) + "newer build");
  fs::permissions(fresh, fs::perms(0755), fs::perm_options::replace);

  ProcessOutcome r = home.run(installed, {fresh.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, installed.string() + "\n") << "the path a relaunch starts";
  EXPECT_TRUE(read_all(installed).ends_with("newer build")) << "and the new build is there";
}

TEST_F(UpdateProcessTest, APackagedCopyIsLeftToItsPackageManager) {
  forge_.latest("v0.3.6");
  forge_.asset("0.3.6", kAsset, read_all(exe_));
  ProcessOutcome r = update("VARDUNE_PACKAGE_PREFIXES=/nowhere:" + shell_quoted(bin_.string()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Updating vardune 0.3.5 to v0.3.6\n");
  EXPECT_EQ(r.err, "✗ This vardune belongs to a package manager: update it with your package manager\n");
  EXPECT_TRUE(forge_.api().requests(FakeRelease::asset_path("0.3.6", kAsset)).empty()) << "nothing downloaded";
  expect_untouched("a package manager's file");
}
#endif

TEST_F(UpdateProcessTest, AnUnreachableForgeIsSaidSo) {
  testing::ClosedPort closed;
  const std::string forge = "http://127.0.0.1:" + std::to_string(closed.port());
  ProcessOutcome r = home_.run(exe_, {"update"}, "VARDUNE_RELEASE_URL=" + forge);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("✗ Could not reach GitHub to look for releases: error sending request for url (" +
                                forge + "/api/v1/repos/kembro/vardune/releases/latest): "))
      << r.err;
}

}  // namespace
}  // namespace vardune

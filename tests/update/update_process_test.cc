// `vardune update` end to end: a copy of the real binary in a folder of the test's own, a fake
// forge on loopback, and what is left on disk afterwards. On Windows the copy swaps its own
// running executable, which is exactly what that system makes hard.
#include <gtest/gtest.h>

#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>

#include "platform/terminal.h"
#include "support/child_process.h"
#include "support/closed_port.h"
#include "support/eventually.h"
#include "support/fake_relay.h"
#include "support/fake_release.h"
#include "support/local_service.h"
#include "support/process_run.h"
#include "support/wine.h"

namespace vardune {
namespace {

namespace fs = std::filesystem;

// The program without its debug information: quick to copy, serve and compare.
const fs::path kProgram = VARDUNE_BUILD_DIR "/vardune-stripped";
using namespace std::chrono_literals;
using testing::ApiReply;
using testing::FakeRelease;
using testing::ProcessOutcome;
using testing::read_all;
using testing::shell_quoted;

/// The program with its version text "0.3.5" made `version` (as long): a real build of another
/// release, which answers `--version` as that release would.
std::string build_of(const std::string& version) {
  std::string bytes = read_all(kProgram);
  std::size_t replaced = 0;
  for (std::size_t at = bytes.find("0.3.5"); at != std::string::npos; at = bytes.find("0.3.5", at)) {
    bytes.replace(at, version.size(), version);
    ++replaced;
  }
  EXPECT_GE(replaced, 1u) << "the program's version text is not in its file";
  return bytes;
}

/// An answer sent as it stands, whatever HTTP says of it.
ApiReply raw_answer(std::string bytes) {
  ApiReply reply;
  reply.raw = std::move(bytes);
  return reply;
}

#ifdef _WIN32
constexpr const char* kAsset = "vardune-windows-x64.exe";
constexpr const char* kExecutable = "vardune.exe";
// How a path with a blank is quoted in a command for the user's terminal.
constexpr const char* kQuote = "\"";
// A build for another system than this one.
const std::string kForeignBuild = std::string("\x7F" "ELF", 4) + " this is a Linux build";
#else
constexpr const char* kAsset = "vardune-linux-x64";
constexpr const char* kExecutable = "vardune";
constexpr const char* kQuote = "'";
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
  /// The names in the program's folder, hidden ones included.
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(bin_)) names.insert(entry.path().filename().string());
    return names;
  }
  /// `text` with the download's own file (".vardune.update.{10 characters}.tmp", hidden in the
  /// program's folder) written as "{download}"; unchanged when it names no such file.
  std::string with_download_named(const std::string& text) const {
    const std::string marker = ".vardune.update.";
    const std::size_t name = text.find(marker);
    const std::size_t end = text.find(".tmp", name);
    const std::size_t start = text.rfind(": ", name);  // the path follows the sentence before it
    if (name == std::string::npos || end == std::string::npos || start == std::string::npos) return text;
    const fs::path file = text.substr(start + 2, end + 4 - (start + 2));
    std::error_code ec;
    if (!fs::equivalent(file.parent_path(), bin_, ec) || file.filename().string().size() != marker.size() + 14) {
      return text;
    }
    return text.substr(0, start + 2) + "{download}" + text.substr(end + 4);
  }
  /// Only the executable itself is in its folder: no download or previous build left behind.
  void expect_untouched(const std::string& why) {
    EXPECT_TRUE(read_all(exe_) == read_all(kProgram)) << why;
    EXPECT_EQ(files(), std::set<std::string>{kExecutable}) << why;
  }
  /// `vardune update` against `forge`, started and left running (`name` holds its output).
  std::unique_ptr<fake::Child> start_update(const std::string& name, const FakeRelease& forge) {
    return std::make_unique<fake::Child>(
        exe_, home_.dir() / name, std::vector<std::string>{"update"},
        std::vector<std::string>{"XDG_CONFIG_HOME=" + home_.config_dir().string(), "VARDUNE_RELEASE_URL=" + forge.url()});
  }
  /// What the loser of two updates says: the program was replaced after it started.
  std::string overtaken() const {
    return "✗ Another update replaced " + exe_.string() + " after this vardune started, so this one changed nothing. " +
           "Run `" + kQuote + exe_.string() + kQuote + " --version` to see its version\n";
  }
  /// The names in the program's folder of builds moved aside while they ran
  /// (".vardune.old.{10 characters}"), with what they hold.
  std::vector<std::string> moved_aside() const {
    std::vector<std::string> held;
    for (const std::string& name : files()) {
      if (name.starts_with(".vardune.old.") && name.size() == 23) held.push_back(read_all(bin_ / name));
    }
    return held;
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
  const std::string fresh = build_of("0.3.6");
  forge_.latest("v0.3.6");
  forge_.asset("0.3.6", kAsset, fresh);

  ProcessOutcome r = update();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Updating vardune 0.3.5 to v0.3.6\n✓ Updated to vardune v0.3.6\n");
  EXPECT_EQ(r.err, "") << "no progress drawn where standard error is not a terminal";
  EXPECT_TRUE(read_all(exe_) == fresh) << "the new build is in place";
  EXPECT_TRUE(read_all(bin_ / "vardune.old") == previous) << "the previous one is kept beside it";
  EXPECT_EQ(files(), (std::set<std::string>{kExecutable, "vardune.old"})) << "nothing else is left";
#ifndef _WIN32
  EXPECT_EQ(fs::status(exe_).permissions(), fs::perms(0750)) << "the mode is kept";
#endif

  ProcessOutcome version = home_.run(exe_, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vardune 0.3.6\n");
}

// A process of the first build keeps running from its file (the desktop started at logon, a
// tunnel) while the program is updated twice. Windows refuses to remove or replace that file; the
// second update moves it out of the way, and vardune.old is the build that the second replaced.
TEST_F(UpdateProcessTest, TwoUpdatesInARowWhileAProcessOfTheFirstBuildRuns) {
  const std::string first = read_all(exe_);
  const std::string second = build_of("0.3.6");
  const std::string third = build_of("0.3.7");
  forge_.asset("0.3.6", kAsset, second);
  forge_.asset("0.3.7", kAsset, third);
  // A tunnel of the first build.
  fake::FakeRelay relay{{.token = "device-token-1"}};
  testing::LocalService web{testing::LocalService::Kind::kHttp};
  auto running = std::make_unique<fake::Child>(
      exe_, home_.dir() / "tunnel", std::vector<std::string>{"http", std::to_string(web.port()), "--plain"},
      std::vector<std::string>{"VARDUNE_SERVER=" + relay.url(), "VARDUNE_TOKEN=device-token-1",
                               "VARDUNE_RELEASE_URL=" + forge_.url()});
  ASSERT_TRUE(running->wait_for_output("Press Ctrl+C to stop.\n")) << running->out() << running->err();

  forge_.latest("v0.3.6");
  ProcessOutcome once = update();
  ASSERT_EQ(once.status, 0) << once.err;
  EXPECT_EQ(once.out, "Updating vardune 0.3.5 to v0.3.6\n✓ Updated to vardune v0.3.6\n");
  EXPECT_TRUE(read_all(bin_ / "vardune.old") == first);

  forge_.latest("v0.3.7");
  ProcessOutcome twice = update();
  ASSERT_EQ(twice.status, 0) << twice.err;
  // (The running version in its first line is the program's own text, which build_of cannot
  // reach everywhere the compiler put it.)
  EXPECT_TRUE(twice.out.ends_with(" to v0.3.7\n✓ Updated to vardune v0.3.7\n")) << twice.out;
  EXPECT_EQ(twice.err, "");
  EXPECT_TRUE(read_all(exe_) == third) << "the new build is in place";
  EXPECT_TRUE(read_all(bin_ / "vardune.old") == second) << "vardune.old is the build that this update replaced";
#ifdef _WIN32
  EXPECT_TRUE(moved_aside() == std::vector<std::string>{first}) << "the build that runs waits under a name of its own";
  const std::vector<fs::path> listed = testing::listed_for_removal_at_restart(bin_, true);
  if (!listed.empty()) {
    // Windows lists it for an administrator only; wine does for everyone.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].filename().string().starts_with(".vardune.old.")) << listed[0];
  }
#else
  EXPECT_EQ(files(), (std::set<std::string>{kExecutable, "vardune.old"}));
#endif
  EXPECT_EQ(running->wait(1ms), -1) << "the first build's tunnel still runs: " << running->err();

  // Once nothing runs it, a start of the program removes it with the previous build.
  running.reset();
  ProcessOutcome version;
  EXPECT_TRUE(testing::eventually(
      [&] {
        version = home_.run(exe_, {"--version"});
        return files() == std::set<std::string>{kExecutable};
      },
      60s))
      << "left: " << ::testing::PrintToString(files());
  EXPECT_EQ(version.out, "vardune 0.3.7\n");
}

// Two updates at once: the second started (from the first build) before the first replaced the
// program, and reaches its swap after. It changes nothing and names the program as it is.
TEST_F(UpdateProcessTest, AnUpdateThatAnotherOvertookChangesNothing) {
  const std::string previous = read_all(exe_);
  const std::string fresh = build_of("0.3.6");
  forge_.latest("v0.3.6");
  forge_.asset("0.3.6", kAsset, fresh);
  FakeRelease slow;
  slow.latest("v0.3.6");
  slow.asset("0.3.6", kAsset, fresh);
  const std::string download = FakeRelease::asset_path("0.3.6", kAsset);
  slow.api().hold(download);
  std::unique_ptr<fake::Child> overtaken_run = start_update("overtaken", slow);
  ASSERT_TRUE(testing::eventually([&] { return !slow.api().requests(download).empty(); }, 60s))
      << overtaken_run->err();

  ProcessOutcome first = update();
  ASSERT_EQ(first.status, 0) << first.err;
  slow.api().release(download);
  EXPECT_EQ(overtaken_run->wait(60s), 1);
  EXPECT_EQ(overtaken_run->out(), "Updating vardune 0.3.5 to v0.3.6\n");
  EXPECT_EQ(overtaken_run->err(), overtaken());
  EXPECT_TRUE(read_all(exe_) == fresh) << "the first update's build stays";
  EXPECT_TRUE(read_all(bin_ / "vardune.old") == previous) << "and vardune.old the build before it";
  EXPECT_EQ(files(), (std::set<std::string>{kExecutable, "vardune.old"})) << "nothing else is left";
}

// Two updates that reach their swap together: one replaces the program, and the other either
// does so too from the same build (where a swap is one rename) or changes nothing and says so.
// Either way the program is the new build and vardune.old the one before.
TEST_F(UpdateProcessTest, TwoUpdatesThatSwapTogether) {
  const std::string previous = read_all(exe_);
  const std::string fresh = build_of("0.3.6");
  forge_.latest("v0.3.6");
  forge_.asset("0.3.6", kAsset, fresh);
  const std::string download = FakeRelease::asset_path("0.3.6", kAsset);
  const std::string updated = "Updating vardune 0.3.5 to v0.3.6\n✓ Updated to vardune v0.3.6\n";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(bin_);
    SetUp();
    forge_.api().hold(download);
    std::unique_ptr<fake::Child> runs[] = {start_update("one", forge_), start_update("two", forge_)};
    ASSERT_TRUE(testing::eventually([&] { return forge_.api().requests(download).size() == 2u * (round + 1); }, 60s));
    forge_.api().release(download);
    int succeeded = 0;
    for (auto& run : runs) {
      const int status = run->wait(60s);
      if (status == 0) {
        ++succeeded;
        EXPECT_EQ(run->out(), updated);
      } else {
        EXPECT_EQ(status, 1);
        EXPECT_EQ(run->out(), "Updating vardune 0.3.5 to v0.3.6\n");
        EXPECT_EQ(run->err(), overtaken());
      }
    }
#ifdef _WIN32
    EXPECT_EQ(succeeded, 1) << "one swaps; the other takes its turn after and finds the program replaced";
#else
    EXPECT_GE(succeeded, 1);
#endif
    EXPECT_TRUE(read_all(exe_) == fresh);
    EXPECT_TRUE(read_all(bin_ / "vardune.old") == previous);
    EXPECT_EQ(files(), (std::set<std::string>{kExecutable, "vardune.old"}));
  }
}

// Whatever the forge sends that is not the release's whole build, the program stays as it was:
// the download is run with --version first and must report the release.
TEST_F(UpdateProcessTest, ACutOrDamagedBuildIsNeverInstalled) {
  const std::string build = build_of("0.3.6");
  const std::size_t cut = std::min<std::size_t>(std::size_t{3} << 20, build.size() / 2);
  std::mt19937 random(40);
  std::string noise(std::size_t{1} << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
#ifdef _WIN32
  const std::string signature = "MZ";
  const std::string not_a_program;  // the system's own words
#else
  const std::string signature("\x7F" "ELF", 4);
  const std::string not_a_program = ": {download} does not start: Exec format error";
#endif
  const std::string cut_off = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + build.substr(0, cut);
  const std::string shorter = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(cut) + "\r\n\r\n" + build;
  ApiReply elsewhere{302, ""};
  elsewhere.headers = {{"Location", FakeRelease::asset_path("0.3.9", kAsset)}};
  forge_.asset_reply("0.3.9", kAsset, raw_answer(cut_off));
  struct Case {
    ApiReply reply;
    std::string cause;  // what follows the message; empty: whatever the system says
    const char* reason;
  };
  const Case cases[] = {
      {raw_answer(cut_off), "", "no length announced, and the connection closed at 3 MiB"},
      {raw_answer(shorter), "", "an announced length shorter than the file"},
      {ApiReply{200, signature + noise}, not_a_program, "the signature, then random bytes"},
      {elsewhere, "", "a redirect to a body that was cut off"},
      {ApiReply{200, read_all(kProgram)}, ": its --version does not report 0.3.6",
       "a whole build of this release offered as the next one"},
  };
  forge_.latest("v0.3.6");
  for (const auto& c : cases) {
    fs::remove_all(bin_);
    SetUp();
    forge_.asset_reply("0.3.6", kAsset, c.reply);
    ProcessOutcome r = update();
    EXPECT_EQ(r.status, 1) << c.reason;
    EXPECT_EQ(r.out, "Updating vardune 0.3.5 to v0.3.6\n") << c.reason;
    const std::string message = "✗ The download does not look like a vardune build";
    if (c.cause.empty()) {
      EXPECT_TRUE(r.err.starts_with(message + ": ")) << c.reason << ": " << r.err;
    } else {
      EXPECT_EQ(with_download_named(r.err), message + c.cause + "\n") << c.reason;
    }
    expect_untouched(c.reason);
  }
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

// These need what only Linux has here: a library preloaded into the program, file modes and
// users, a pseudo-terminal, and package folders.
#ifndef _WIN32
TEST_F(UpdateProcessTest, ANewBuildThatCannotTakeItsPlaceLeavesTheOldOneRunnable) {
  forge_.latest("v0.3.6");
  forge_.asset("0.3.6", kAsset, build_of("0.3.6"));
  // Renaming the download into place fails as if the folder refused it.
  ProcessOutcome r = update("LD_PRELOAD=" + shell_quoted(VARDUNE_BUILD_DIR "/libfail_rename_preload.so") +
                            " VARDUNE_FAIL_RENAME_FROM=.tmp VARDUNE_FAIL_RENAME_ERRNO=13"
                            " ASAN_OPTIONS=verify_asan_link_order=0");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "✗ No permission to replace " + exe_.string() + ". Run `sudo '" + exe_.string() + "' update`\n");
  expect_untouched("the previous build is back under its own name");
  ProcessOutcome version = home_.run(exe_, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vardune 0.3.5\n");
}

// However an update is interrupted, the program's path holds a whole build that runs; and
// whichever build the user starts afterwards never deletes the file it runs from.
TEST_F(UpdateProcessTest, AnUpdateKilledAtAnyStepLeavesARunnableProgram) {
  const std::string previous = read_all(exe_);
  const std::string fresh = build_of("0.3.6");
  forge_.latest("v0.3.6");
  forge_.asset("0.3.6", kAsset, fresh);
  struct Case {
    const char* kill_at;
    const char* reason;
  };
  const Case cases[] = {
      {"link:vardune", "before the previous build gets its second name"},
      {"link:vardune:after", "once the previous build has its second name"},
      {"rename:.vardune.old.*", "before the previous build's second name becomes vardune.old"},
      {"rename:.vardune.old.*:after", "once the previous build's second name is vardune.old"},
      {"rename:.vardune.update.*", "before the new build takes the program's name"},
      {"rename:.vardune.update.*:after", "once the new build has the program's name"},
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
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".vardune.update.") || name.starts_with(".vardune.old.")) {
        fs::last_write_time(entry.path(), long_ago);
      }
    }
    for (const char* name : {"vardune.old", "vardune"}) {
      const fs::path build = bin_ / name;
      if (!fs::exists(build)) continue;
      ProcessOutcome version = home_.run(build, {"--version"});
      const bool is_fresh = read_all(build) == fresh;
      EXPECT_EQ(version.out, is_fresh ? "vardune 0.3.6\n" : "vardune 0.3.5\n") << c.reason << ": " << name << " runs";
      EXPECT_TRUE(fs::exists(build)) << c.reason << ": " << name << " deleted the file it runs from";
    }
    // Once the program has run, neither the previous build nor a broken-off download is left.
    EXPECT_EQ(files(), std::set<std::string>{kExecutable}) << c.reason;
  }
}

// Two updates at once, lined up at the steps where they meet: whatever the order, the program is a
// whole new build that runs, vardune.old is the build before it, and each says truly how it went.
// One that another overtook names the program as it is, never a file that is gone.
TEST_F(UpdateProcessTest, TwoUpdatesAtOnceLeaveAWholeBuildAndSayHowTheyWent) {
  const std::string previous = read_all(exe_);
  const std::string fresh = build_of("0.3.6");
  forge_.latest("v0.3.6");
  forge_.asset("0.3.6", kAsset, fresh);
  const std::string updated = "Updating vardune 0.3.5 to v0.3.6\n✓ Updated to vardune v0.3.6\n";
  struct Case {
    const char* first_pause;
    const char* second_pause;  // empty: it runs whole while the first waits
    std::string first_err;     // empty: it updates too
    bool old_kept;             // whether vardune.old is left (a start removes it)
    const char* reason;
  };
  const Case cases[] = {
      {"rename:vardune", "", "", true,
       "the second runs whole while the first waits just before its build replaces the program"},
      {"rename:vardune.old", "rename:vardune.old", "", true,
       "both wait before the previous build's second name becomes vardune.old; the first then runs to its end"},
      {"link:.vardune.old.*", "", overtaken(), true,
       "the first waits before it keeps the previous build, and the second replaces the program meanwhile"},
      {"readlink:exe", "", overtaken(), false,
       "the first has not yet learnt its own path when the second replaces the program (the path then read "
       "names a deleted file; the start removes vardune.old)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    fs::remove_all(bin_);
    SetUp();
    auto start = [&](const std::string& name, const std::string& pause_at) {
      const fs::path pause = home_.dir() / (name + ".pause");
      for (const char* step : {".reached", ".go"}) fs::remove(pause.string() + step);
      std::vector<std::string> env{"XDG_CONFIG_HOME=" + home_.config_dir().string(),
                                   "VARDUNE_RELEASE_URL=" + forge_.url(),
                                   "LD_PRELOAD=" VARDUNE_BUILD_DIR "/libpause_at_preload.so",
                                   "ASAN_OPTIONS=verify_asan_link_order=0", "VARDUNE_PAUSE_AT=" + pause_at,
                                   "VARDUNE_PAUSE_FILE=" + pause.string()};
      auto child = std::make_unique<fake::Child>(exe_, home_.dir() / name, std::vector<std::string>{"update"}, env);
      // Until it waits at its point, or has ended without reaching it.
      EXPECT_TRUE(testing::eventually(
          [&] { return fs::exists(pause.string() + ".reached") || child->wait(1ms) != -1; }, 60s))
          << name << " neither paused nor ended";
      return child;
    };
    auto let_go = [&](const std::string& name) { testing::write_file(home_.dir() / (name + ".pause.go"), ""); };

    auto first = start("first", c.first_pause);
    auto second = start("second", c.second_pause);
    let_go("first");
    const int first_status = first->wait(60s);
    let_go("second");
    const int second_status = second->wait(60s);

    if (c.first_err.empty()) {
      EXPECT_EQ(first_status, 0) << first->err();
      EXPECT_EQ(first->out(), updated) << first->err();
    } else {
      EXPECT_EQ(first_status, 1);
      EXPECT_EQ(first->out(), "Updating vardune 0.3.5 to v0.3.6\n");
      EXPECT_EQ(first->err(), c.first_err);
    }
    EXPECT_EQ(second_status, 0) << second->err();
    EXPECT_EQ(second->out(), updated) << second->err();
    EXPECT_TRUE(read_all(exe_) == fresh) << "a whole new build is in place";
    EXPECT_EQ(fs::status(exe_).permissions(), fs::perms(0750)) << "with the program's mode";
    if (c.old_kept) {
      EXPECT_TRUE(fs::exists(bin_ / "vardune.old") && read_all(bin_ / "vardune.old") == previous)
          << "vardune.old is the build before";
      EXPECT_EQ(files(), (std::set<std::string>{kExecutable, "vardune.old"})) << "nothing else is left";
    } else {
      EXPECT_EQ(files(), std::set<std::string>{kExecutable}) << "nothing else is left";
    }
    ProcessOutcome version = home_.run(exe_, {"--version"});
    EXPECT_EQ(version.out, "vardune 0.3.6\n") << version.err;
  }
}

// An ordinary user's update of a copy in a folder that only root may write: the program is one
// that only another user may replace, and the message says how.
TEST_F(UpdateProcessTest, AFolderThatTheUserMayNotWriteAsksForSudo) {
  forge_.latest("v0.3.6");
  forge_.asset("0.3.6", kAsset, build_of("0.3.6"));
  fs::permissions(exe_, fs::perms(0755), fs::perm_options::replace);
  fs::permissions(home_.dir(), fs::perms(0755), fs::perm_options::replace);
  fs::permissions(bin_, fs::perms(0555), fs::perm_options::replace);
  // As root every folder is writable: the program then runs as the user "nobody".
  std::vector<std::string> args{"update"};
  fs::path program = exe_;
  if (::geteuid() == 0) {
    args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", exe_.string(), "update"};
    program = "/usr/bin/setpriv";
  }
  ProcessOutcome r = home_.run(program, args, "VARDUNE_RELEASE_URL=" + shell_quoted(forge_.url()));
  fs::permissions(bin_, fs::perms(0755), fs::perm_options::replace);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Updating vardune 0.3.5 to v0.3.6\n");
  EXPECT_EQ(r.err, "✗ No permission to replace " + exe_.string() + ". Run `sudo '" + exe_.string() + "' update`\n");
  expect_untouched("the folder was not writable");
}

// While the forge keeps it waiting, a terminal shows that the program is at work, and on what.
TEST_F(UpdateProcessTest, WaitingForTheForgeShowsProgressOnATerminal) {
  struct Case {
    bool hang_latest;
    const char* shows;
    const char* reason;
  };
  const Case cases[] = {
      {true, "Looking for the latest release...", "a forge that accepts and never answers"},
      {false, "Downloading vardune v0.3.6...", "a download that never arrives"},
  };
  for (const auto& c : cases) {
    FakeRelease forge;
    forge.latest("v0.3.6");
    if (c.hang_latest) {
      forge.hang_latest();
    } else {
      forge.api().hang(FakeRelease::asset_path("0.3.6", kAsset));
    }
    auto pty = platform::PseudoTerminal::open();
    ASSERT_TRUE(pty) << pty.error().to_string();
    fake::Child run(exe_, home_.dir() / "terminal", {"update"},
                    {"XDG_CONFIG_HOME=" + home_.config_dir().string(), "VARDUNE_RELEASE_URL=" + forge.url()},
                    {(*pty)->device(), false});
    const std::string drawn = (*pty)->read_until(c.shows, 20s);
    EXPECT_NE(drawn.find(c.shows), std::string::npos) << c.reason << ": the terminal showed " << drawn;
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

/*
 * Tests swap_in, which puts a downloaded build at the program's path in one of two ways: moving
 * the running build aside to old, or replacing it in place after keeping it under old. It also
 * tests the start-up search that finds and removes what an update left behind. swap_in works
 * through a SwapFiles set of file operations. The fixture wraps the real ones so that chosen
 * sources fail, files whose content is marked running refuse removal, refusals carry chosen causes
 * and unique names are predictable. Each case starts from the same three files and checks all
 * three contents, anything else in the folder, and what was marked for removal at restart.
 */
#include "update/swap.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "support/process_run.h"
#include "support/temp_dir.h"

namespace vardune::update {
namespace {

namespace fs = std::filesystem;
using platform::Refusal;
using testing::read_all;

class SwapTest : public ::testing::Test {
 protected:
  // Wipes and refills the folder: the program holds previous, the download new, old the one
  // before. The table loops call this again per case, since gtest runs it only once per test.
  void SetUp() override {
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    std::ofstream(exe_) << "previous";
    std::ofstream(fresh_) << "new";
    std::ofstream(old_) << "the one before";
    removed_at_restart_.clear();
  }

  struct Trouble {
    /// Renaming (or keeping a copy of) this file fails with this error.
    std::vector<std::pair<fs::path, std::errc>> failures;
    /// What a program runs from: removing a file with this content is refused, as Windows
    /// refuses it (renaming it works).
    std::set<std::string> running;
    /// What the system says of a refusal of this file; missing rights for any other permission
    /// failure.
    std::map<fs::path, Refusal> refusals;
  };
  // The real file operations, except for the trouble asked for. The running program's own build
  // is the file that holds "previous", and the names of this run's own end in a, b, c...
  SwapFiles files(const Trouble& trouble) {
    SwapFiles files = real_files();
    // Wraps a two-path operation so a listed source fails with its error before anything is
    // touched. The list is copied into the wrapper, so it outlives the Trouble passed in, even a
    // temporary one.
    auto fail_from = [failures = trouble.failures](auto real) {
      return [real, failures](const fs::path& from, const fs::path& to) {
        for (const auto& [source, error] : failures) {
          if (from == source) return std::make_error_code(error);
        }
        return real(from, to);
      };
    };
    files.rename = fail_from(files.rename);
    files.keep_copy = fail_from(files.keep_copy);
    const auto remove = files.remove;
    // Matched by content rather than path, since the swap renames files before it removes them.
    files.remove = [remove, running = trouble.running](const fs::path& path) {
      if (fs::exists(path) && running.contains(read_all(path))) return std::make_error_code(std::errc::permission_denied);
      return remove(path);
    };
    // The program counts as the running build only while its file still holds previous; other
    // content at exe_ means another update replaced it.
    files.is_running_build = [](const fs::path& path) { return fs::exists(path) && read_all(path) == "previous"; };
    // A listed refusal wins. Otherwise permission denied and not permitted mean missing rights,
    // and any other error has no refusal, so the message carries the system's error text.
    files.why_refused = [refusals = trouble.refusals](const fs::path& path, std::error_code ec) -> std::optional<Refusal> {
      if (auto found = refusals.find(path); found != refusals.end()) return found->second;
      if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
        return Refusal{Refusal::Cause::kNoRights, false, {}};
      }
      return std::nullopt;
    };
    // Records only the file name and reports success, so cases check what was marked without
    // anything being removed.
    files.remove_at_restart = [this](const fs::path& path) {
      removed_at_restart_.push_back(path.filename().string());
      return true;
    };
    // Each call gives ten copies of the next letter: aaaaaaaaaa first, then bbbbbbbbbb. The
    // counter lives in this lambda, so each call to files starts again at a.
    files.unique = [next = 'a']() mutable { return std::string(10, next++); };
    return files;
  }
  // (none) marks a missing file, so absence compares like any content.
  std::string contents(const fs::path& path) const { return fs::exists(path) ? read_all(path) : "(none)"; }
  /// What else is in the folder, besides the program, the download and the previous build.
  std::map<std::string, std::string> others() const {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path() != exe_ && entry.path() != fresh_ && entry.path() != old_) {
        found[entry.path().filename().string()] = read_all(entry.path());
      }
    }
    return found;
  }

  testing::TempDir dir_{"swap"};
  // Declared after dir_, whose path they are built from.
  fs::path exe_ = dir_.path() / "vardune";
  fs::path fresh_ = dir_.path() / "vardune.update";
  fs::path old_ = dir_.path() / "vardune.old";
  // Names passed to remove_at_restart; SetUp clears them.
  std::vector<std::string> removed_at_restart_;
};

TEST_F(SwapTest, TheProgramKeepsAnExecutableWhateverFails) {
  struct Case {
    SwapWay way;
    Trouble trouble;
    std::string error;  // empty: success
    std::string exe, fresh, old;
    std::map<std::string, std::string> others;
    std::vector<std::string> removed_at_restart;
    const char* reason;
  };
  // Every permission failure ends in this one message, which names the command that reruns the
  // update with more rights.
  const std::string no_permission = "No permission to replace " + exe_.string() + ". " +
                                    platform::with_more_rights(platform::terminal_command(exe_, "update"));
  const std::string not_moved_in = "Could not move the new build " + fresh_.string() + " to " + exe_.string() + ": ";
  const std::string replaced = "Another update replaced " + exe_.string() +
                               " after this vardune started, so this one changed nothing. Run `" +
                               platform::terminal_command(exe_, "--version") + "` to see its version";
  // The first unique name gives the in-place way its temporary second name for the previous build;
  // failing it means old cannot be replaced.
  const fs::path kept = dir_.path() / ".vardune.old.aaaaaaaaaa.tmp";
  // The in-use refusals name two processes, or set the flag that gives the running-copy message,
  // or name no one; the last is a plain lack of rights.
  const Refusal held_by_two{Refusal::Cause::kInUse, false, {"vardune (process 12)", "notepad (process 34)"}};
  const Refusal runs_unnamed{Refusal::Cause::kInUse, true, {}};
  const Refusal held_unnamed{Refusal::Cause::kInUse, false, {}};
  const Refusal no_rights{Refusal::Cause::kNoRights, false, {}};
  constexpr SwapWay kAside = SwapWay::kMoveAside;
  constexpr SwapWay kInPlace = SwapWay::kReplaceInPlace;
  // Moving aside puts the program at old, then the download at the program's path. If the second
  // step fails, the previous build moves back from old; if that fails too, the message says where
  // it lies. In place, the previous build gets a second name that then replaces old, and the
  // download replaces the program, so the program's path never goes empty. When old's content
  // runs, its removal is refused, so it moves to a unique name, marked for removal at restart.
  const Case cases[] = {
      {kAside, {}, "", "new", "(none)", "previous", {}, {}, "the swap; the earlier old build is replaced"},
      {kAside, {{{exe_, std::errc::device_or_resource_busy}}},
       "Could not move the previous build " + exe_.string() + " aside to " + old_.string() +
           ": Device or resource busy",
       "previous", "new", "(none)", {}, {}, "the running file cannot move: the download stays for another try"},
      {kAside, {{{exe_, std::errc::permission_denied}}}, no_permission, "previous", "new", "(none)", {}, {},
       "the running file may not be moved"},
      {kAside, {{{exe_, std::errc::permission_denied}}, {}, {{exe_, held_by_two}}},
       exe_.string() + " is in use by vardune (process 12) and notepad (process 34). Quit them and run the update again",
       "previous", "new", "(none)", {}, {}, "the running file is held by other programs, which are named"},
      {kAside, {{{exe_, std::errc::permission_denied}}, {}, {{exe_, held_unnamed}}},
       exe_.string() + " is in use by another program. Quit it and run the update again", "previous", "new", "(none)",
       {}, {}, "held by a program that the system does not name"},
      {kAside, {{{fresh_, std::errc::permission_denied}}}, no_permission, "previous", "(none)", "(none)", {}, {},
       "the new build cannot take its place: the previous one is moved back"},
      {kAside, {{{fresh_, std::errc::operation_not_permitted}}}, no_permission, "previous", "(none)", "(none)", {}, {},
       "not permitted is a permission failure too"},
      {kAside, {{{fresh_, std::errc::io_error}}}, not_moved_in + "Input/output error", "previous", "(none)", "(none)",
       {}, {}, "another failure names the step and its files, and the previous build is back as well"},
      {kAside, {{{fresh_, std::errc::io_error}, {old_, std::errc::io_error}}},
       "Could not replace " + exe_.string() + " (Input/output error), nor move the previous build back: it is at " +
           old_.string() + ": Input/output error",
       "(none)", "(none)", "previous", {}, {}, "when even that fails, the message says where the program is"},
      {kAside, {{}, {"the one before"}}, "", "new", "(none)", "previous", {{".vardune.old.aaaaaaaaaa", "the one before"}},
       {".vardune.old.aaaaaaaaaa"},
       "a program still runs from the earlier old build: it moves aside under a name of its own, to go at the next "
       "start, and old is the previous build"},
      {kAside, {{{old_, std::errc::permission_denied}}, {"the one before"}, {{old_, runs_unnamed}}},
       old_.string() + " is in use by a running vardune. Quit it and run the update again", "previous", "new",
       "the one before", {}, {}, "the earlier old build runs and cannot even be moved aside"},
      {kAside, {{{old_, std::errc::permission_denied}}, {"the one before"}, {{old_, no_rights}}}, no_permission,
       "previous", "new", "the one before", {}, {}, "the earlier old build may not be removed nor moved"},
      {kInPlace, {}, "", "new", "(none)", "previous", {}, {}, "in place: the previous build is kept under old"},
      {kInPlace, {{{exe_, std::errc::io_error}}},
       "Could not keep the previous build as " + old_.string() + ": Input/output error", "previous", "new",
       "the one before", {}, {}, "no copy of the previous build can be kept: nothing is replaced, the download stays"},
      {kInPlace, {{{exe_, std::errc::permission_denied}}}, no_permission, "previous", "new", "the one before", {}, {},
       "no copy of the previous build may be made"},
      {kInPlace, {{{kept, std::errc::permission_denied}}}, no_permission, "previous", "new", "the one before", {}, {},
       "the earlier old build may not be replaced"},
      {kInPlace, {{{fresh_, std::errc::permission_denied}}}, no_permission, "previous", "(none)", "(none)", {}, {},
       "the new build cannot take its place: the previous one never left it"},
      {kInPlace, {{{fresh_, std::errc::io_error}}}, not_moved_in + "Input/output error", "previous", "(none)", "(none)",
       {}, {}, "another failure names the step and its files"},
      {kInPlace, {{{fresh_, std::errc::no_such_file_or_directory}}}, not_moved_in + "No such file or directory",
       "previous", "(none)", "(none)", {}, {}, "a download that something else removed is named"},
  };
  for (const auto& c : cases) {
    // Each case needs the three starting files afresh, and files(c.trouble) builds the operations
    // for that case alone.
    SetUp();
    Status done = swap_in(exe_, fresh_, old_, c.way, files(c.trouble));
    EXPECT_EQ(done ? "" : done.error().to_string(), c.error) << c.reason;
    EXPECT_EQ(contents(exe_), c.exe) << c.reason;
    EXPECT_EQ(contents(fresh_), c.fresh) << c.reason;
    EXPECT_EQ(contents(old_), c.old) << c.reason;
    EXPECT_EQ(others(), c.others) << c.reason << ": nothing else is left";
    EXPECT_EQ(removed_at_restart_, c.removed_at_restart) << c.reason;
  }

  // Another update has put its build at the program's path since this one started: whichever
  // way, nothing changes, and the previous build stays the one before that update.
  for (SwapWay way : {kAside, kInPlace}) {
    // The program's path already holds another build and old holds previous, as after another
    // update. is_running_build fails, and swap_in must refuse before moving anything.
    SetUp();
    std::ofstream(exe_) << "another update's build";
    std::ofstream(old_) << "previous";
    Status done = swap_in(exe_, fresh_, old_, way, files({}));
    EXPECT_EQ(done ? "" : done.error().to_string(), replaced);
    EXPECT_EQ(contents(exe_), "another update's build");
    EXPECT_EQ(contents(old_), "previous");
    EXPECT_EQ(contents(fresh_), "new");
    EXPECT_EQ(others(), (std::map<std::string, std::string>{})) << "no second name is left";
  }
}

// Where the file system refuses a second name (another file system, protected hard links), the
// previous build is kept as a copy.
TEST_F(SwapTest, WithoutAHardLinkThePreviousBuildIsKeptAsACopy) {
  SwapFiles files = this->files({});
  // Replaces keep_copy with a plain copy that overwrites its target, so old must still end up
  // holding previous.
  files.keep_copy = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    return ec;
  };
  ASSERT_TRUE(swap_in(exe_, fresh_, old_, SwapWay::kReplaceInPlace, files).ok());
  EXPECT_EQ(contents(exe_), "new");
  EXPECT_EQ(contents(old_), "previous");
  // The copy leaves no temporary name behind.
  EXPECT_EQ(others(), (std::map<std::string, std::string>{}));
}

TEST_F(SwapTest, AStartRemovesWhatAnUpdateLeftButNeverItsOwnFile) {
  // An update's own temporary names: the base name, ten lowercase letters or digits, and .tmp,
  // with update for downloads and old for second names.
  const fs::path stale = dir_.path() / ".vardune.update.k3j2h1g0f9.tmp";
  const fs::path in_progress = dir_.path() / ".vardune.update.a1b2c3d4e5.tmp";
  const fs::path stale_second_name = dir_.path() / ".vardune.old.q1w2e3r4t5.tmp";
  const fs::path second_name_in_progress = dir_.path() / ".vardune.old.y6u7i8o9p0.tmp";
  // A build moved aside under a unique name without .tmp; it counts whatever its age.
  const fs::path moved_aside = dir_.path() / ".vardune.old.z1x2c3v4b5";
  const fs::path someone_elses = dir_.path() / ".notes.txt.x1y2z3.tmp";
  const fs::path not_ours = dir_.path() / ".vardune.old.backup";
  // A user's own files named almost as a build moved aside: one letter short or over, or in
  // capitals. Removing any of them would lose data that was never ours.
  const fs::path near_misses[] = {dir_.path() / ".vardune.old.z1x2c3v4b", dir_.path() / ".vardune.old.z1x2c3v4b5x",
                                  dir_.path() / ".vardune.old.Q9W8E7R6T5"};
  for (const auto& file : {stale, in_progress, stale_second_name, second_name_in_progress, moved_aside, someone_elses,
                           not_ours, near_misses[0], near_misses[1], near_misses[2]}) {
    std::ofstream(file) << "left over";
  }
  // Two hours back makes these old enough to count as stale; files written just now may belong to
  // an update still running.
  const auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const auto& file : {stale, stale_second_name, someone_elses, not_ours}) fs::last_write_time(file, two_hours_ago);

  struct Case {
    fs::path running;
    std::optional<fs::path> previous_build;
    std::vector<fs::path> moved_aside;
    const char* reason;
  };
  // For the program itself, the previous build is old and may go. Started as old or as the
  // download, no previous build is named, so a run never removes the file it runs from or the only
  // other build.
  const Case cases[] = {
      {exe_, old_, {moved_aside}, "the program removes the previous build, and earlier ones moved aside"},
      {old_, std::nullopt, {moved_aside}, "the previous build, started by hand, never removes itself"},
      {fresh_, std::nullopt, {moved_aside},
       "a download left by an interrupted update may be the only build beside the previous one: both stay"},
  };
  for (const auto& c : cases) {
    const LeftOvers found = left_overs(c.running);
    EXPECT_EQ(found.previous_build, c.previous_build) << c.reason;
    EXPECT_EQ(found.moved_aside, c.moved_aside) << c.reason;
    std::set<fs::path> stale_found(found.stale_downloads.begin(), found.stale_downloads.end());
    // Only an update's own temporary names that are also two hours old; the user's files and the
    // near misses never count, whatever their age.
    EXPECT_EQ(stale_found, (std::set<fs::path>{stale, stale_second_name}))
        << c.reason << ": only an update's own files, written long ago, are stale";
  }
  // Running as old: the stale files and the moved-aside build go, and old stays.
  remove_left_overs(old_);
  EXPECT_EQ(contents(old_), "the one before");
  for (const auto& gone : {stale, stale_second_name, moved_aside}) EXPECT_FALSE(fs::exists(gone)) << gone;
  for (const auto& kept : {in_progress, second_name_in_progress, someone_elses, not_ours, near_misses[0],
                           near_misses[1], near_misses[2]}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  // Running as the program: old now goes too, and the program is untouched.
  remove_left_overs(exe_);
  EXPECT_FALSE(fs::exists(old_));
  EXPECT_EQ(contents(exe_), "previous");
}

}  // namespace
}  // namespace vardune::update

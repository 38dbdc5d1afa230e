#include "update/swap.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/process_run.h"
#include "support/temp_dir.h"

namespace vardune::update {
namespace {

namespace fs = std::filesystem;
using testing::read_all;

class SwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(exe_) << "previous";
    std::ofstream(fresh_) << "new";
    std::ofstream(old_) << "the one before";
  }
  // The real operations, except that renaming (or keeping a copy of) `from` fails with `error`.
  static SwapFiles failing(std::vector<std::pair<fs::path, std::errc>> failures) {
    SwapFiles files = real_files();
    auto fail_from = [failures](auto real) {
      return [real, failures](const fs::path& from, const fs::path& to) {
        for (const auto& [source, error] : failures) {
          if (from == source) return std::make_error_code(error);
        }
        return real(from, to);
      };
    };
    files.rename = fail_from(files.rename);
    files.keep_copy = fail_from(files.keep_copy);
    return files;
  }
  std::string contents(const fs::path& path) const { return fs::exists(path) ? read_all(path) : "(none)"; }

  testing::TempDir dir_{"swap"};
  fs::path exe_ = dir_.path() / "vardune";
  fs::path fresh_ = dir_.path() / "vardune.update";
  fs::path old_ = dir_.path() / "vardune.old";
};

TEST_F(SwapTest, TheProgramKeepsAnExecutableWhateverFails) {
  struct Case {
    SwapWay way;
    std::vector<std::pair<fs::path, std::errc>> failures;
    std::string error;  // empty: success
    std::string exe, fresh, old;
    const char* reason;
  };
  const std::string no_permission = "No permission to replace " + exe_.string() + ". Run `sudo vardune update`";
  const std::string not_moved_in = "Could not move the new build " + fresh_.string() + " to " + exe_.string() + ": ";
  constexpr SwapWay kAside = SwapWay::kMoveAside;
  constexpr SwapWay kInPlace = SwapWay::kReplaceInPlace;
  const Case cases[] = {
      {kAside, {}, "", "new", "(none)", "previous", "the swap; the earlier old build is replaced"},
      {kAside, {{exe_, std::errc::device_or_resource_busy}},
       "Could not move the previous build " + exe_.string() + " aside to " + old_.string() +
           ": Device or resource busy",
       "previous", "new", "(none)", "the running file cannot move: the download stays for another try"},
      {kAside, {{exe_, std::errc::permission_denied}}, no_permission, "previous", "new", "(none)",
       "the running file may not be moved"},
      {kAside, {{fresh_, std::errc::permission_denied}}, no_permission, "previous", "(none)", "(none)",
       "the new build cannot take its place: the previous one is moved back"},
      {kAside, {{fresh_, std::errc::operation_not_permitted}}, no_permission, "previous", "(none)", "(none)",
       "not permitted is a permission failure too"},
      {kAside, {{fresh_, std::errc::io_error}}, not_moved_in + "Input/output error", "previous", "(none)", "(none)",
       "another failure names the step and its files, and the previous build is back as well"},
      {kAside, {{fresh_, std::errc::io_error}, {old_, std::errc::io_error}},
       "Could not replace " + exe_.string() + " (Input/output error), nor move the previous build back: it is at " +
           old_.string() + ": Input/output error",
       "(none)", "(none)", "previous", "when even that fails, the message says where the program is"},
      {kInPlace, {}, "", "new", "(none)", "previous", "in place: the previous build is kept under old"},
      {kInPlace, {{exe_, std::errc::io_error}},
       "Could not keep the previous build as " + old_.string() + ": Input/output error", "previous", "new", "(none)",
       "no copy of the previous build can be kept: nothing is replaced, the download stays"},
      {kInPlace, {{exe_, std::errc::permission_denied}}, no_permission, "previous", "new", "(none)",
       "no copy of the previous build may be made"},
      {kInPlace, {{fresh_, std::errc::permission_denied}}, no_permission, "previous", "(none)", "(none)",
       "the new build cannot take its place: the previous one never left it"},
      {kInPlace, {{fresh_, std::errc::io_error}}, not_moved_in + "Input/output error", "previous", "(none)", "(none)",
       "another failure names the step and its files"},
      {kInPlace, {{fresh_, std::errc::no_such_file_or_directory}}, not_moved_in + "No such file or directory",
       "previous", "(none)", "(none)", "a download that something else removed is named"},
  };
  for (const auto& c : cases) {
    SetUp();
    Status done = swap_in(exe_, fresh_, old_, c.way, failing(c.failures));
    EXPECT_EQ(done ? "" : done.error().to_string(), c.error) << c.reason;
    EXPECT_EQ(contents(exe_), c.exe) << c.reason;
    EXPECT_EQ(contents(fresh_), c.fresh) << c.reason;
    EXPECT_EQ(contents(old_), c.old) << c.reason;
    TearDown();
  }
}

// Where the file system refuses a second name (another file system, protected hard links), the
// previous build is kept as a copy.
TEST_F(SwapTest, WithoutAHardLinkThePreviousBuildIsKeptAsACopy) {
  SwapFiles files = real_files();
  const auto copy_only = files.keep_copy;
  files.keep_copy = [copy_only](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    return ec;
  };
  ASSERT_TRUE(swap_in(exe_, fresh_, old_, SwapWay::kReplaceInPlace, files).ok());
  EXPECT_EQ(contents(exe_), "new");
  EXPECT_EQ(contents(old_), "previous");
}

TEST_F(SwapTest, AStartRemovesWhatAnUpdateLeftButNeverItsOwnFile) {
  const fs::path stale = dir_.path() / ".vardune.update.k3j2h1g0f9.tmp";
  const fs::path in_progress = dir_.path() / ".vardune.update.a1b2c3d4e5.tmp";
  const fs::path someone_elses = dir_.path() / ".notes.txt.x1y2z3.tmp";
  for (const auto& file : {stale, in_progress, someone_elses}) std::ofstream(file) << "partial download";
  const auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(stale, two_hours_ago);
  fs::last_write_time(someone_elses, two_hours_ago);

  struct Case {
    fs::path running;
    std::optional<fs::path> previous_build;
    const char* reason;
  };
  const Case cases[] = {
      {exe_, old_, "the program removes the previous build"},
      {old_, std::nullopt, "the previous build, started by hand, never removes itself"},
      {fresh_, std::nullopt,
       "a download left by an interrupted update may be the only build beside the previous one: both stay"},
  };
  for (const auto& c : cases) {
    const LeftOvers found = left_overs(c.running);
    EXPECT_EQ(found.previous_build, c.previous_build) << c.reason;
    EXPECT_EQ(found.stale_downloads, std::vector<fs::path>{stale})
        << c.reason << ": only a download of the program, written long ago, is stale";
  }
  remove_left_overs(old_);
  EXPECT_EQ(contents(old_), "the one before");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(in_progress));
  EXPECT_TRUE(fs::exists(someone_elses));
  remove_left_overs(exe_);
  EXPECT_FALSE(fs::exists(old_));
  EXPECT_EQ(contents(exe_), "previous");
}

}  // namespace
}  // namespace vardune::update

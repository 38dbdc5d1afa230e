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
  // The real operations, except that renaming `from` fails with `error`.
  static SwapFiles failing(std::vector<std::pair<fs::path, std::errc>> failures) {
    SwapFiles files = real_files();
    files.rename = [real = files.rename, failures](const fs::path& from, const fs::path& to) {
      for (const auto& [source, error] : failures) {
        if (from == source) return std::make_error_code(error);
      }
      return real(from, to);
    };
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
    std::vector<std::pair<fs::path, std::errc>> failures;
    std::string error;  // empty: success
    std::string exe, fresh, old;
    const char* reason;
  };
  const std::string no_permission = "No permission to replace " + exe_.string() + ". Run `sudo vardune update`";
  const Case cases[] = {
      {{}, "", "new", "(none)", "previous", "the swap; the earlier old build is replaced"},
      {{{exe_, std::errc::device_or_resource_busy}}, "Device or resource busy", "previous", "new", "(none)",
       "the running file cannot move: the download stays for another try"},
      {{{fresh_, std::errc::permission_denied}}, no_permission, "previous", "(none)", "(none)",
       "the new build cannot take its place: the previous one is moved back"},
      {{{fresh_, std::errc::operation_not_permitted}}, no_permission, "previous", "(none)", "(none)",
       "not permitted is a permission failure too"},
      {{{fresh_, std::errc::io_error}}, "Input/output error", "previous", "(none)", "(none)",
       "another failure is the I/O error, and the previous build is back as well"},
      {{{fresh_, std::errc::io_error}, {old_, std::errc::io_error}},
       "Could not replace " + exe_.string() + " (Input/output error), nor move the previous build back: it is at " +
           old_.string() + ": Input/output error",
       "(none)", "(none)", "previous", "when even that fails, the message says where the program is"},
  };
  for (const auto& c : cases) {
    SetUp();
    Status done = swap_in(exe_, fresh_, old_, failing(c.failures));
    EXPECT_EQ(done ? "" : done.error().to_string(), c.error) << c.reason;
    EXPECT_EQ(contents(exe_), c.exe) << c.reason;
    EXPECT_EQ(contents(fresh_), c.fresh) << c.reason;
    EXPECT_EQ(contents(old_), c.old) << c.reason;
    TearDown();
  }
}

}  // namespace
}  // namespace vardune::update

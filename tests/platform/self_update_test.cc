// What the self-update asks the system when the program's files cannot be moved: why a step was
// refused (missing rights, or a program that runs from the file or holds it), whether a file is
// the running program's, and how to tell the user to run the update with more rights.
#include "platform/self_update.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace vardune::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Cause = Refusal::Cause;

std::string said(const std::optional<Refusal>& refusal) {
  if (!refusal) return "no refusal";
  std::string out = refusal->cause == Cause::kNoRights ? "no rights" : refusal->runs ? "runs" : "held";
  for (const std::string& holder : refusal->holders) out += "; " + holder;
  return out;
}

// Windows answers "access denied" both for missing rights and for a file that a program runs from;
// the file opened for deletion tells them apart.
TEST(RefusalTest, TheLookAtTheFileTellsTheCause) {
  struct Case {
    DeletionOpen opened;
    std::vector<std::string> holders;
    std::string said;
    const char* reason;
  };
  const Case cases[] = {
      {DeletionOpen::kDenied, {}, "no rights", "this user may not delete it"},
      {DeletionOpen::kOpened, {}, "runs", "it may be deleted and nothing holds it: a program runs from it"},
      {DeletionOpen::kOpened, {"vardune (process 40)"}, "runs; vardune (process 40)", "the restart manager names it"},
      {DeletionOpen::kSharingViolation, {}, "held", "another program holds it open"},
      {DeletionOpen::kSharingViolation, {"scanner (process 7)", "notepad (process 8)"},
       "held; scanner (process 7); notepad (process 8)", "and those the restart manager names"},
      {DeletionOpen::kMissing, {}, "no refusal", "a file that is not there refused nothing"},
      {DeletionOpen::kFailed, {}, "no refusal", "a look that failed tells nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(said(refusal_from(c.opened, c.holders)), c.said) << c.reason;
}

#ifndef _WIN32
TEST(RefusalTest, TheErrorSaysTheCause) {
  struct Case {
    std::errc error;
    std::string said;
  };
  const Case cases[] = {
      {std::errc::permission_denied, "no rights"},     {std::errc::operation_not_permitted, "no rights"},
      {std::errc::text_file_busy, "runs"},             {std::errc::device_or_resource_busy, "held"},
      {std::errc::no_such_file_or_directory, "no refusal"}, {std::errc::io_error, "no refusal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(said(why_refused("/nowhere/vardune.old", std::make_error_code(c.error))), c.said)
        << std::make_error_code(c.error).message();
  }
}
#else
// What wine shows of it: a copy of a program that runs, refused as the update meets it, and a file
// that a program holds open without sharing it. (Missing rights cannot be shown here: the tests
// run with every right; the restart manager of wine names no program.)
TEST(RefusalTest, ARunningProgramAndAHeldFileAreInUse) {
  testing::TempDir dir("refusal");
  const fs::path running = dir.path() / "vardune.old";
  fs::copy_file(std::string(VARDUNE_BUILD_DIR) + "/fake_build.exe", running);
  fake::Child child(running, dir.path() / "child", {"--version"}, {"VARDUNE_FAKE_BUILD=run"});
  ASSERT_TRUE(child.wait_for_output("vardune 0.3.6\n")) << "it runs";
  std::error_code refused;
  ASSERT_FALSE(fs::remove(running, refused));
  EXPECT_EQ(refused, std::errc::permission_denied) << refused.message();
  const std::optional<Refusal> runs = why_refused(running, refused);
  EXPECT_EQ(said(runs).substr(0, 4), "runs") << said(runs);
  for (const std::string& holder : runs ? runs->holders : std::vector<std::string>{}) {
    EXPECT_NE(holder.find(" (process "), std::string::npos) << holder;
  }

  const fs::path held = dir.write("notes.txt", "open in an editor");
  HANDLE open = ::CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(open, INVALID_HANDLE_VALUE);
  // Each way the refusal reaches the update: the rename it makes, and the standard library's
  // remove, which reads the sharing violation as "busy".
  const std::error_code renamed = rename_file(held, dir.path() / "elsewhere.txt");
  EXPECT_EQ(said(why_refused(held, renamed)).substr(0, 4), "held") << renamed.message();
  std::error_code removed;
  ASSERT_FALSE(fs::remove(held, removed));
  EXPECT_EQ(said(why_refused(held, removed)).substr(0, 4), "held") << removed.message();
  ::CloseHandle(open);

  EXPECT_EQ(said(why_refused(dir.path() / "missing", std::make_error_code(std::errc::permission_denied))),
            "no refusal");
  EXPECT_EQ(said(why_refused(held, std::make_error_code(std::errc::io_error))), "no refusal");
}
#endif

TEST(RunningBuildTest, OnlyTheFileThisProgramRunsFromIsIt) {
  note_running_build();
  testing::TempDir dir("running-build");
  const fs::path self = executable_path().value();
  const fs::path copy = dir.path() / self.filename();
  fs::copy_file(self, copy);
  EXPECT_TRUE(is_running_build(self));
  EXPECT_FALSE(is_running_build(copy)) << "a copy is another file";
  EXPECT_FALSE(is_running_build(dir.path() / "missing"));
}

TEST(MoreRightsTest, TheCommandAsTheTerminalTakesIt) {
  struct Case {
    fs::path program;
    std::string command;
  };
#ifdef _WIN32
  const Case cases[] = {
      {"C:\\Tools\\vardune.exe", "Run `C:\\Tools\\vardune.exe update` from an administrator's terminal"},
      {"C:\\Program Files\\vardune\\vardune.exe",
       "Run `\"C:\\Program Files\\vardune\\vardune.exe\" update` from an administrator's terminal"},
      {"D:\\a&b\\vardune.exe", "Run `\"D:\\a&b\\vardune.exe\" update` from an administrator's terminal"},
  };
#else
  const Case cases[] = {
      {"/usr/local/bin/vardune", "Run `sudo /usr/local/bin/vardune update`"},
      {"/home/ann/my bin/vardune", "Run `sudo '/home/ann/my bin/vardune' update`"},
      {"/home/ann/it's/vardune", "Run `sudo '/home/ann/it'\\''s/vardune' update`"},
      {"/tmp/$HOME/vardune", "Run `sudo '/tmp/$HOME/vardune' update`"},
  };
#endif
  for (const auto& c : cases) EXPECT_EQ(with_more_rights(terminal_command(c.program, "update")), c.command);
}

#ifdef _WIN32
// wine keeps the list that Windows works through at its next start; Windows itself writes it for
// an administrator only.
TEST(RemoveAtRestartTest, TheFileIsListedForTheNextStart) {
  testing::TempDir dir("restart");
  const fs::path aside = dir.write(".vardune.old.k3j2h1g0f9", "a previous build");
  ASSERT_TRUE(remove_at_restart(aside)) << ::GetLastError();
  EXPECT_EQ(testing::listed_for_removal_at_restart(dir.path(), true), std::vector<fs::path>{aside});
  EXPECT_TRUE(fs::exists(aside)) << "nothing is removed before the next start";
}

TEST(UpdateTurnTest, OneUpdateAtATime) {
  testing::TempDir dir("turn");
  const fs::path exe = dir.path() / "vardune.exe";
  {
    Result<UpdateTurn> first = wait_for_update_turn(exe, 0ms);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    Result<UpdateTurn> second = wait_for_update_turn(exe, 200ms);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().to_string(),
              "Another update of " + exe.string() + " is under way. Run the update again once it has ended");
  }
  EXPECT_EQ(fs::directory_iterator(dir.path()), fs::directory_iterator()) << "the turn leaves no file behind";
  Result<UpdateTurn> later = wait_for_update_turn(exe, 0ms);
  EXPECT_TRUE(later.ok()) << later.error().to_string();
}
#endif

}  // namespace
}  // namespace vardune::platform

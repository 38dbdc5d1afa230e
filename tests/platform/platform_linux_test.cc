#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <filesystem>

#include "platform/browser.h"
#include "platform/clipboard.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/restricted_child.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vardune::platform {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;
using testing::TempDir;

TEST(PathsTest, SettingsFolderFollowsTheEnvironment) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/x/conf");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(settings_dir().value(), fs::path("/x/conf/vardune"));
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(settings_dir().value(), fs::path("/home/u/.config/vardune"));
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    auto r = settings_dir();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "No config directory");
  }
}

TEST(FilesTest, PrivateWriteReplacesAtomicallyWithMode0600) {
  TempDir tmp;
  const auto dir = tmp.path() / "a" / "vardune";
  ASSERT_TRUE(create_private_dir(dir).ok());
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  const auto file = dir / "config.json";
  ASSERT_TRUE(write_private_file(file, "first").ok());
  ASSERT_TRUE(write_private_file(file, "second").ok());
  EXPECT_EQ(read_file(file).value(), "second");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(FilesTest, FailedWriteLeavesTheOldFile) {
  TempDir tmp;
  const auto file = tmp.path() / "config.json";
  ASSERT_TRUE(write_private_file(file, "old").ok());
  fs::permissions(tmp.path(), fs::perms::owner_read | fs::perms::owner_exec);
  // As an ordinary user: root would write into the folder whatever its mode.
  EXPECT_TRUE(testing::as_ordinary_user({tmp.path()}, [&] { return !write_private_file(file, "new").ok(); }));
  fs::permissions(tmp.path(), fs::perms::owner_all);
  EXPECT_EQ(read_file(file).value(), "old");
}

TEST(FilesTest, WriteIntoAMissingFolderFailsCleanly) {
  TempDir tmp;
  auto r = write_private_file(tmp.path() / "missing" / "config.json", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST(ChildProcessTest, RunsAnArgumentVectorWithoutAShell) {
  auto r = run_process({"printf", "%s|", "a b", "$(id)", ";echo x"}, {.capture_output = true});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "a b|$(id)|;echo x|");
}

TEST(ChildProcessTest, FeedsInputAndCapturesBothStreams) {
  std::string big(1 << 20, 'x');  // larger than a pipe buffer both ways
  auto r = run_process({"sh", "-c", "cat; echo err >&2; exit 3"}, {.input = big, .capture_output = true});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out.size(), big.size());
  EXPECT_EQ(r->err, "err\n");
}

TEST(ChildProcessTest, MissingProgramIsAnError) {
  auto r = run_process({"vardune-no-such-program"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Could not run vardune-no-such-program");
}

TEST(ClipboardTest, NoDisplayIsAFailureNotASuccess) {
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  ScopedEnv display("DISPLAY", nullptr);
  EXPECT_FALSE(set_clipboard("text").ok());
}

// xclip forks a child that keeps serving the selection with the output it was given; a copy that
// waited for the end of that output would never return (and would freeze the desktop window).
TEST(ClipboardTest, ReturnsWhileTheToolLeavesAHelperRunning) {
  TempDir dir;
  const fs::path tool = dir.path() / "xclip";
  {
    std::ofstream script(tool);
    script << "#!/bin/sh\ncat > \"" << (dir.path() / "copied").string() << "\"\n"
           << "sleep 600 &\necho $! > \"" << (dir.path() / "helper").string() << "\"\n";
  }
  fs::permissions(tool, fs::perms::owner_all);
  ScopedEnv path("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str());
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  ScopedEnv display("DISPLAY", ":99");
  EXPECT_TRUE(set_clipboard("https://a.example").ok());
  std::ifstream copied(dir.path() / "copied");
  std::string text((std::istreambuf_iterator<char>(copied)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "https://a.example");
  pid_t helper = 0;
  std::ifstream(dir.path() / "helper") >> helper;
  if (helper > 0) ::kill(helper, SIGTERM);
}

TEST(BrowserTest, OnlyWebAddressesAreOpened) {
  struct Case {
    const char* url;
    bool web;
  };
  const Case cases[] = {{"https://example.test/x", true}, {"HTTP://a", true},  {"file:///etc/passwd", false},
                        {"javascript:alert(1)", false},     {"-a", false},       {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_web_url(c.url), c.web) << c.url;
  EXPECT_FALSE(open_browser("file:///etc/passwd").ok());
}

}  // namespace
}  // namespace vardune::platform

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "platform/browser.h"
#include "platform/clipboard.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/restricted_child.h"

namespace vardune::platform {
namespace {

namespace fs = std::filesystem;

// Sets (or unsets, with nullptr) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "vardune-test-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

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

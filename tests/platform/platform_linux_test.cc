#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/browser.h"
#include "platform/clipboard.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/restricted_child.h"
#include "support/scoped_env.h"
#include "support/start_ways.h"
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

// Descriptors opened the way Asio opens its sockets (no close-on-exec): a listener, as a
// share's port or the hand-over port is, a pipe and a file.
class InheritableDescriptors {
 public:
  InheritableDescriptors() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    EXPECT_EQ(::pipe(pipe_), 0);
    file_ = ::open("/proc/self/status", O_RDONLY);
    for (int fd : {listener_, pipe_[0], pipe_[1], file_}) EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  ~InheritableDescriptors() {
    for (int fd : {listener_, pipe_[0], pipe_[1], file_}) ::close(fd);
  }

 private:
  int listener_ = -1;
  int pipe_[2] = {-1, -1};
  int file_ = -1;
};

// A child (the clipboard tool that stays to serve the selection, a relaunched desktop) that held
// our listeners would keep a stopped share's port accepting connections it never serves.
TEST(ChildProcessTest, AChildGetsOnlyItsStandardStreams) {
  InheritableDescriptors held;
  const std::string echo_args = std::string(VARDUNE_BUILD_DIR) + "/echo_args";
  for (const auto& [way, inherited] : testing::echo_args_started_each_way(echo_args, {"--fds"})) {
    EXPECT_EQ(inherited, "") << way;
  }
}

TEST(ClipboardTest, NoDisplayIsAFailureNotASuccess) {
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  ScopedEnv display("DISPLAY", nullptr);
  EXPECT_FALSE(set_clipboard("text").ok());
}

// Why nothing was copied or opened, in words a person can act on: no clipboard in a session
// without a display (over SSH), the package to install when the tool is missing, and what the
// tool said when it is there and refused.
TEST(ClipboardTest, RefusalsSayWhyAndWhatToDo) {
  TempDir dir;
  const fs::path tools = dir.path() / "tools";
  fs::create_directories(tools);
  const auto tool = [&](const char* name, int status) {
    std::ofstream(tools / name) << "#!/bin/sh\n/bin/cat > /dev/null\nexit " << status << "\n";
    fs::permissions(tools / name, fs::perms::owner_all);
  };
  struct Case {
    const char* why;
    const char* wayland;
    const char* display;
    std::vector<std::pair<const char*, int>> installed;  // tool and the status it ends with
    const char* message;
    const char* hint;
  } cases[] = {
      {"no display at all", nullptr, nullptr, {{"xclip", 0}}, "No clipboard in this session",
       "select the text with the mouse"},
      {"X without a tool", nullptr, ":99", {}, "No clipboard tool", "install xclip or xsel"},
      {"Wayland without a tool", "wayland-0", nullptr, {}, "No clipboard tool", "install wl-clipboard"},
      {"both without a tool", "wayland-0", ":99", {}, "No clipboard tool", "install wl-clipboard or xclip"},
      {"a tool that refused", nullptr, ":99", {{"xclip", 1}},
       "Could not copy to the clipboard: xclip exited with status 1", ""},
      {"the tool that is there says why, not the one that is missing", "wayland-0", ":99", {{"xsel", 2}},
       "Could not copy to the clipboard: xsel exited with status 2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    for (const auto& entry : fs::directory_iterator(tools)) fs::remove(entry.path());
    for (const auto& [name, status] : c.installed) tool(name, status);
    ScopedEnv path("PATH", tools.c_str());
    ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    ScopedEnv display("DISPLAY", c.display);
    const Status copied = set_clipboard("https://a.example");
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error().to_string(), c.message);
    EXPECT_EQ(copied.error().hint(), c.hint);
  }
}

TEST(BrowserTest, RefusalsSayWhyAndWhatToDo) {
  TempDir dir;
  struct Case {
    const char* why;
    std::optional<int> xdg_open;  // the status it ends with; nothing: not installed
    const char* message;
    const char* hint;
  } cases[] = {
      {"xdg-open is not installed", std::nullopt, "No xdg-open to start the browser with", "install xdg-utils"},
      {"xdg-open found nothing to open the address with", 3, "No browser found", "open the address yourself"},
      {"the browser failed", 4, "Could not open the browser: xdg-open exited with status 4", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path tools = dir.path() / std::to_string(c.xdg_open.value_or(-1));
    fs::create_directories(tools);
    if (c.xdg_open) {
      std::ofstream(tools / "xdg-open") << "#!/bin/sh\nexit " << *c.xdg_open << "\n";
      fs::permissions(tools / "xdg-open", fs::perms::owner_all);
    }
    ScopedEnv path("PATH", tools.c_str());
    const Status opened = open_browser("https://a.example/");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().to_string(), c.message);
    EXPECT_EQ(opened.error().hint(), c.hint);
  }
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

// The browser opener and the clipboard tool are started as the user works, and what they start
// (a browser, everything a web page then opens) lives on with the environment they got: the
// token that links the device stays with us.
TEST(ChildProcessTest, TheBrowserAndTheClipboardToolDoNotGetTheToken) {
  TempDir dir;
  const std::string secret = "secret-token-4711";
  for (const char* tool : {"xdg-open", "xclip"}) {
    std::ofstream script(dir.path() / tool);
    script << "#!/bin/sh\nenv > \"" << (dir.path() / tool).string() << ".env\"\ncat > /dev/null\n";
  }
  for (const char* tool : {"xdg-open", "xclip"}) fs::permissions(dir.path() / tool, fs::perms::owner_all);
  ScopedEnv path("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str());
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  ScopedEnv display("DISPLAY", ":99");
  ScopedEnv token("VARDUNE_TOKEN", secret.c_str());
  Status opened = open_browser("https://a.example/");
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  Status copied = set_clipboard("text");
  ASSERT_TRUE(copied.ok()) << copied.error().to_string();
  for (const char* tool : {"xdg-open", "xclip"}) {
    std::ifstream in(dir.path() / (std::string(tool) + ".env"));
    const std::string environment((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(environment.find("DISPLAY=:99\n"), std::string::npos) << tool << ":\n" << environment;
    EXPECT_EQ(environment.find(secret), std::string::npos) << tool << ":\n" << environment;
  }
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

// The Windows services behind src/platform, as wine or Windows provide them.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "platform/browser.h"
#include "platform/files.h"
#include "platform/logon.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/self_update.h"
#include "platform/terminal.h"
#include "platform/toolkit_libraries.h"
#include "support/eventually.h"
#include "support/spawn_windows.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace vardune::platform {
namespace {

namespace fs = std::filesystem;

// Sets (or unsets, with nullptr) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name), old_(env(name)) { ::SetEnvironmentVariableA(name, value); }
  ~ScopedEnv() { ::SetEnvironmentVariableA(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

using testing::TempDir;

TEST(PathsTest, SettingsFolderIsUnderTheRoamingApplicationData) {
  {
    ScopedEnv appdata("APPDATA", "C:\\Users\\u\\AppData\\Roaming");
    EXPECT_EQ(settings_dir().value(), fs::path("C:\\Users\\u\\AppData\\Roaming") / "vardune");
  }
  {
    // Without the variable, the shell's own record of the folder.
    ScopedEnv appdata("APPDATA", nullptr);
    auto dir = settings_dir();
    ASSERT_TRUE(dir.ok()) << dir.error().to_string();
    EXPECT_EQ(dir->filename(), "vardune");
    EXPECT_TRUE(fs::is_directory(dir->parent_path())) << dir->string();
  }
}

TEST(PathsTest, ExecutablePathIsThisProgram) {
  auto exe = executable_path();
  ASSERT_TRUE(exe.ok()) << exe.error().to_string();
  EXPECT_EQ(exe->filename(), "vardune_tests.exe");
  EXPECT_TRUE(fs::is_regular_file(*exe));
}

TEST(FilesTest, PrivateWriteReplacesAtomically) {
  TempDir tmp;
  const auto dir = tmp.path() / "a" / "vardune";
  ASSERT_TRUE(create_private_dir(dir).ok());
  EXPECT_TRUE(fs::is_directory(dir));
  const auto file = dir / "config.json";
  ASSERT_TRUE(write_private_file(file, "first").ok());
  ASSERT_TRUE(write_private_file(file, "second\n").ok());
  EXPECT_EQ(read_file(file).value(), "second\n");
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(FilesTest, MissingFilesAndFoldersAreThePortableError) {
  TempDir tmp;
  auto write = write_private_file(tmp.path() / "missing" / "config.json", "x");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().code(), std::make_error_code(std::errc::no_such_file_or_directory));
  auto read = read_file(tmp.path() / "config.json");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().code(), std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST(FilesTest, AFileHeldOpenIsStillReplaced) {
  VARDUNE_SKIP_UNDER_WINE("wine cannot rename over a file that another handle holds open, even with FILE_SHARE_DELETE");
  // Another reader of the settings must not make a save fail.
  TempDir tmp;
  const auto file = tmp.path() / "config.json";
  ASSERT_TRUE(write_private_file(file, "old").ok());
  HANDLE reader = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(write_private_file(file, "new").ok());
  ::CloseHandle(reader);
  EXPECT_EQ(read_file(file).value(), "new");
}

TEST(ChildProcessTest, MissingProgramIsAnError) {
  auto r = run_process({"vardune-no-such-program"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Could not run vardune-no-such-program");
}

// A child gets its three standard handles and nothing else of ours: not the files, sockets and
// pipe ends that the program holds open, inheritable or not.
TEST(ChildProcessTest, OnlyTheStandardHandlesAreInherited) {
  TempDir tmp;
  const fs::path held = tmp.path() / "held by the parent.txt";
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE file = ::CreateFileW(held.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                              CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const std::string echo_args = std::string(VARDUNE_BUILD_DIR) + "/echo_args" + VARDUNE_EXE_SUFFIX;
  const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(file));
  auto r = run_process({echo_args, "--handle", value}, {.capture_output = true});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->out.starts_with("handle:")) << r->out;
  EXPECT_EQ(r->out.find("held by the parent"), std::string::npos) << r->out;

  // The probe does see a handle that a child inherits (the tests' own starter passes them all).
  void* child = testing::start_windows_process(echo_args, {"--handle", value}, {}, {}, tmp.path() / "out",
                                               tmp.path() / "err");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(testing::wait_windows_process(child, 30000), 0);
  testing::close_windows_process(child);
  ::CloseHandle(file);
  Result<std::string> seen = read_file(tmp.path() / "out");
  ASSERT_TRUE(seen.ok());
  EXPECT_NE(seen->find("held by the parent"), std::string::npos) << *seen;
}

TEST(ChildProcessTest, ABareNameStartsTheSystemsOwnProgram) {
  auto r = run_process({"cmd", "/c", "exit 7"}, {.capture_output = true});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->exit_code, 7);
}

// The installer's command text goes through cmd.exe: paths in quotes (with blanks) reach the
// program as single arguments, and a program that ends at once with a failure is reported.
TEST(InstallerTest, CmdRunsTheTextWithItsQuotesAndAnEarlyFailureIsReported) {
  TempDir tmp;
  const fs::path echo_args = fs::path(std::string(VARDUNE_BUILD_DIR) + "/echo_args" + VARDUNE_EXE_SUFFIX).make_preferred();
  const fs::path out = tmp.path() / "said by echo args.txt";
  const std::string text = "\"" + echo_args.string() + "\" \"C:\\Users\\a b\\Temp\\vardune-x64.msi\" /passive > \"" +
                           out.string() + "\"";
  Status started = start_installer(text);
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  // Not waited for by start_installer: the output comes when the program has run.
  std::string said;
  if (testing::skipped_under_wine("the redirected output of the detached cmd.exe never arrived there (not yet "
                                  "understood); the early failure below is checked"))
    goto early_failure;
  for (int i = 0; i < 300 && said.find("/passive") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Result<std::string> read = read_file(out);
    said = read ? *read : "";
  }
  EXPECT_EQ(said, "33:C:\\Users\\a b\\Temp\\vardune-x64.msi\n8:/passive\n");

early_failure:
  Status refused = start_installer("\"" + echo_args.string() + "\" --exit 1619");
  ASSERT_FALSE(refused.ok()) << "an installer that ended at once with a failure is not running";
  EXPECT_EQ(refused.error().message(), "The installer stopped at once with exit status 1619");
}

// wine's powershell.exe is a stand-in that runs nothing and ends with 0: the task is not
// there, and saying it starts with the session would be false.
TEST(LogonTest, ATaskThatTheSchedulerDoesNotListIsAFailure) {
  if (!testing::under_wine()) GTEST_SKIP() << "would register a real logon task on Windows";
  Result<std::string> how = register_logon_start(R"(C:\Program Files\vardune\vardune.exe)");
  ASSERT_FALSE(how.ok()) << "reported as registered: " << *how;
  EXPECT_EQ(how.error().to_string(),
            "Registering the scheduled task \"vardune\" failed: PowerShell ended without an error, but the task "
            "scheduler does not list the task");
  // Nothing registered: removing is no failure.
  Status removed = unregister_logon_start();
  EXPECT_TRUE(removed.ok()) << removed.error().to_string();
}

TEST(TerminalTest, EnvironmentIsReadAsUtf8) {
  ScopedEnv set("VARDUNE_TEST_TEXT", nullptr);
  ::SetEnvironmentVariableW(L"VARDUNE_TEST_TEXT", L"gr\u00fc\u00dfe \u2713");
  EXPECT_EQ(env("VARDUNE_TEST_TEXT"), "grüße ✓");
  ::SetEnvironmentVariableW(L"VARDUNE_TEST_TEXT", nullptr);
  EXPECT_EQ(env("VARDUNE_TEST_TEXT"), std::nullopt);
}

// The window toolkit loads the game-controller library as it starts and frees it as it ends;
// under wine, freeing it could unmap the code under the library's own thread, which ended the
// desktop program in a page fault on Quit. Once kept, the toolkit's free leaves it loaded.
TEST(ToolkitLibrariesTest, TheControllerLibraryOutlivesTheToolkitsFree) {
  HMODULE loaded = ::LoadLibraryW(L"xinput1_4.dll");
  if (!loaded) GTEST_SKIP() << "no xinput1_4.dll on this system";
  keep_toolkit_libraries();
  ASSERT_TRUE(::FreeLibrary(loaded));
  EXPECT_EQ(::GetModuleHandleW(L"xinput1_4.dll"), loaded);
  // Kept more than once (each opening of the window), it is still one library, still loaded.
  keep_toolkit_libraries();
  EXPECT_EQ(::GetModuleHandleW(L"xinput1_4.dll"), loaded);
}

TEST(BrowserTest, OnlyWebAddressesAreOpened) {
  for (const char* url : {"file:///C:/Windows/win.ini", "C:\\Windows\\notepad.exe", "javascript:alert(1)", ""}) {
    EXPECT_FALSE(open_browser(url).ok()) << url;
  }
}

// Makes `command` (the registry's "open" command, "%1" standing for the address) the program that
// wine's shell opens web addresses with, and puts back the one before after. wine reads it from
// the machine's classes only, not from the user's.
class WebAddressHandler {
 public:
  explicit WebAddressHandler(const std::wstring& command) {
    wchar_t before[2048];
    DWORD size = sizeof before;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, kKey, nullptr, RRF_RT_REG_SZ, nullptr, before, &size) == ERROR_SUCCESS) {
      before_ = before;
    }
    set(command);
  }
  ~WebAddressHandler() {
    if (before_) set(*before_);
  }

 private:
  static void set(const std::wstring& command) {
    ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, nullptr, REG_SZ, command.c_str(),
                      static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  }
  static constexpr const wchar_t* kKey = L"Software\\Classes\\https\\shell\\open\\command";
  std::optional<std::wstring> before_;
};

// The installer's cmd.exe and the browser that the shell starts come to their environment by
// ways of their own: the token that links the device stays out of both all the same.
TEST(ChildEnvironmentTest, TheInstallerAndTheBrowserDoNotGetTheToken) {
  TempDir tmp;
  const std::string secret = "secret-token-4711";
  ScopedEnv token("VARDUNE_TOKEN", secret.c_str());
  ScopedEnv kept("VARDUNE_TEST_KEPT", "kept");
  const fs::path echo_args = fs::path(std::string(VARDUNE_BUILD_DIR) + "/echo_args" + VARDUNE_EXE_SUFFIX).make_preferred();
  // echo_args writing the environment it got to `listed`, as a command line.
  auto listing_to = [&](const fs::path& listed) {
    return "\"" + echo_args.string() + "\" --env --out \"" + listed.string() + "\"";
  };
  auto check = [&](const char* way, const fs::path& listed) {
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(listed); }, std::chrono::seconds(60))) << way << " never ran";
    const std::string environment = read_file(listed).value();
    EXPECT_NE(environment.find("env:VARDUNE_TEST_KEPT=kept"), std::string::npos) << way << ":\n" << environment;
    EXPECT_EQ(environment.find(secret), std::string::npos) << way << ":\n" << environment;
  };

  const fs::path installer = tmp.path() / "installer.txt";
  Status started = start_installer(listing_to(installer));
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  check("the installer's cmd.exe", installer);

  if (testing::under_wine()) {
    const fs::path browser = tmp.path() / "browser.txt";
    WebAddressHandler handler(fs::path(listing_to(browser) + " \"%1\"").wstring());
    Status opened = open_browser("https://example.test/");
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    check("the browser", browser);
  } else {
    std::cout << "NOTE: the browser is left out on Windows: the test would change the user's own\n";
  }
  // Ours is as it was.
  EXPECT_EQ(env("VARDUNE_TOKEN"), secret);
}

}  // namespace
}  // namespace vardune::platform

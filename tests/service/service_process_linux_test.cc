// `vardune service install|uninstall` and `vardune links register|forget` end to end: a copy of
// the real binary in a folder whose name needs quoting in every file format involved, and
// stand-ins for systemctl and xdg-mime on PATH that record how they were called.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/style.h"
#include "support/process_run.h"
#include "support/temp_dir.h"

namespace vardune {
namespace {

namespace fs = std::filesystem;

// The program without its debug information: quick to copy, serve and compare.
const fs::path kStrippedProgram = VARDUNE_BUILD_DIR "/vardune-stripped";
using testing::ProcessOutcome;
using testing::read_all;
using testing::shell_quoted;

constexpr const char* kLinked = "VARDUNE_SERVER=https://relay.test VARDUNE_TOKEN=token-1";

class ServiceProcessTest : public ::testing::Test {
 protected:
  // One copy of the program for the whole suite: it is large.
  static void SetUpTestSuite() {
    suite_dir_ = new testing::TempDir("service");
    exe_ = new fs::path(suite_dir_->path() / "a b 100% cost$HOME" / "vardune");
    fs::create_directories(exe_->parent_path());
    fs::copy_file(kStrippedProgram, *exe_);
  }
  static void TearDownTestSuite() {
    delete exe_;
    delete suite_dir_;
  }

  void SetUp() override {
    fs::create_directories(tools_);
    fs::create_directories(no_tools_);
    for (const char* tool : {"systemctl", "xdg-mime"}) {
      std::string status_variable = std::string("FAKE_") + tool + "_STATUS";
      for (char& c : status_variable) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const fs::path script = tools_ / tool;
      const std::string says_variable = status_variable.substr(0, status_variable.size() - 6) + "SAYS";
      std::ofstream(script) << "#!/bin/sh\n"
                            << "printf '%s' " << tool << " >> \"$FAKE_TOOL_LOG\"\n"
                            << "for a in \"$@\"; do printf ' [%s]' \"$a\" >> \"$FAKE_TOOL_LOG\"; done\n"
                            << "printf '\\n' >> \"$FAKE_TOOL_LOG\"\n"
                            << "[ -z \"$" << says_variable << "\" ] || printf '%s\\n' \"$" << says_variable << "\" >&2\n"
                            << "exit \"${" << status_variable << ":-0}\"\n";
      fs::permissions(script, fs::perms(0755), fs::perm_options::replace);
    }
  }

  /// Runs the copy with the stand-ins as the only programs on PATH (or none at all with `tools`
  /// false), so that the machine's own systemctl and xdg-mime can never be reached.
  ProcessOutcome run(const std::vector<std::string>& args, const std::string& env = "", bool tools = true) {
    return home_.run(*exe_, args,
                     "PATH=" + shell_quoted((tools ? tools_ : no_tools_).string()) + " XDG_DATA_HOME=" + shell_quoted(data_.string()) +
                         " FAKE_TOOL_LOG=" + shell_quoted(log_.string()) + " " + env);
  }
  std::string calls() const { return fs::exists(log_) ? read_all(log_) : ""; }
  /// systemd's own check of the unit as written, where systemd-analyze is installed: it finds
  /// the program and takes every setting.
  void expect_systemd_runs_the_unit() {
    if (std::system("command -v systemd-analyze > /dev/null 2>&1") != 0) return;
    const fs::path report = home_.dir() / "verify";
    const int status = std::system(("systemd-analyze verify " + shell_quoted(unit_.string()) + " > " +
                                    shell_quoted(report.string()) + " 2>&1")
                                       .c_str());
    EXPECT_EQ(status, 0) << read_all(report);
  }
  void write_manifest(const std::string& text) {
    fs::create_directories(manifest_.parent_path());
    std::ofstream(manifest_) << text;
  }

  static testing::TempDir* suite_dir_;
  static fs::path* exe_;
  testing::ScratchHome home_{"service"};
  fs::path tools_ = home_.dir() / "tools";
  fs::path no_tools_ = home_.dir() / "no tools";
  fs::path log_ = home_.dir() / "calls";
  fs::path data_ = home_.dir() / "data";
  fs::path manifest_ = home_.config_dir() / "vardune" / "tunnels.yml";
  fs::path unit_ = home_.config_dir() / "systemd" / "user" / "vardune.service";
  fs::path handler_ = data_ / "applications" / "vardune-url.desktop";
};

testing::TempDir* ServiceProcessTest::suite_dir_ = nullptr;
fs::path* ServiceProcessTest::exe_ = nullptr;

constexpr const char* kRegistered =
    "systemctl [--user] [daemon-reload]\n"
    "systemctl [--user] [enable] [--now] [vardune.service]\n";

TEST_F(ServiceProcessTest, InstallNeedsALinkedDeviceAndThenAManifest) {
  struct Case {
    const char* env;
    const char* error;
  };
  const Case unlinked[] = {
      {"", "No server configured. Run `vardune login` or pass --server / VARDUNE_SERVER"},
      {"VARDUNE_SERVER=https://relay.test", "This device is not linked. Run `vardune login` first"},
  };
  for (const auto& c : unlinked) {
    ProcessOutcome r = run({"service", "install"}, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("✗ ") + c.error + "\n");
    EXPECT_FALSE(fs::exists(manifest_)) << "not even the example is written";
  }

  ProcessOutcome r = run({"service", "install"}, kLinked);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "✗ Wrote an example to " + manifest_.string() +
                       ". Edit it, then run `vardune service install` again\n");
  const std::string example = read_all(manifest_);
  EXPECT_EQ(example.size(), 77u);
  EXPECT_EQ(example, "tunnels:\n  myapp:\n    http: 3000\n  db:\n    tcp: 5432\n    allow: [10.0.0.0/8]\n");
  EXPECT_EQ(calls(), "") << "nothing is registered in that run";
  EXPECT_FALSE(fs::exists(unit_));

  // The example as it stands is a valid manifest: the second run registers the service.
  r = run({"service", "install"}, kLinked);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ vardune starts with your session: systemd user service \"vardune\", runs at logon\n"
                   "  Tunnels: " + manifest_.string() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(calls(), kRegistered);
  const std::string dir = exe_->parent_path().parent_path().string();
  EXPECT_EQ(read_all(unit_), "[Unit]\nDescription=vardune tunnels of tunnels.yml\n\n[Service]\nType=simple\n"
                             "ExecStart=\"" + dir + "/a b 100%% cost$HOME/vardune\" start\n\n"
                             "[Install]\nWantedBy=default.target\n");
  expect_systemd_runs_the_unit();
}

// systemd refuses to run a program whose path holds a quote, a backslash or a control
// character, however the unit writes it: install says so, and writes and registers nothing.
TEST_F(ServiceProcessTest, InstallRefusesAPathSystemdCannotRun) {
  write_manifest("tunnels:\n  web:\n    http: 3000\n");
  for (const char* folder : {"it's", "say \"hi\"", "back\\slash", "tab\there"}) {
    const fs::path exe = home_.dir() / folder / "vardune";
    fs::create_directories(exe.parent_path());
    fs::copy_file(*exe_, exe);
    ProcessOutcome r = home_.run(exe, {"service", "install"},
                                 std::string(kLinked) + " PATH=" + shell_quoted(tools_.string()) +
                                     " FAKE_TOOL_LOG=" + shell_quoted(log_.string()));
    EXPECT_EQ(r.status, 1) << folder;
    EXPECT_EQ(r.out, "") << folder;
    EXPECT_EQ(r.err, "✗ systemd cannot start a program whose path holds a quote, a backslash or a control character: " +
                         style::escape_control(exe.string()) +
                         ". Move vardune to another folder and run `vardune service install` again\n")
        << folder;
    EXPECT_FALSE(fs::exists(unit_)) << folder;
    EXPECT_EQ(calls(), "") << folder;
    fs::remove_all(exe.parent_path());
  }
}

// The user (or a second install) may write tunnels.yml between the check that it is missing and
// the example's write: the example never replaces it, and the manifest there is the one used.
TEST_F(ServiceProcessTest, AManifestWrittenMeanwhileIsKeptAndUsed) {
  const std::string mine = "tunnels:\n  mine:\n    http: 8080\n";
  ProcessOutcome r = run({"service", "install"},
                         std::string(kLinked) + " LD_PRELOAD=" + shell_quoted(VARDUNE_BUILD_DIR "/libwrite_first_preload.so") +
                             " VARDUNE_WRITE_FIRST_FILE=" + shell_quoted(manifest_.string()) +
                             " VARDUNE_WRITE_FIRST_TEXT=" + shell_quoted(mine) + " ASAN_OPTIONS=verify_asan_link_order=0");
  EXPECT_EQ(read_all(manifest_), mine);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ vardune starts with your session: systemd user service \"vardune\", runs at logon\n"
                   "  Tunnels: " + manifest_.string() + "\n");
  EXPECT_EQ(calls(), kRegistered);
}

TEST_F(ServiceProcessTest, InstallStopsAtAnInvalidManifestOrARefusingManager) {
  write_manifest("tunnels: {}\n");
  ProcessOutcome r = run({"service", "install"}, kLinked);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "✗ " + manifest_.string() + " defines no tunnels\n");
  EXPECT_EQ(calls(), "");
  EXPECT_FALSE(fs::exists(unit_));

  write_manifest("tunnels:\n  web:\n    http: 3000\n");
  struct Case {
    std::string env;
    bool tools;
    std::string error;
    std::string calls;
    const char* reason;
  };
  const Case cases[] = {
      {kLinked, false, "Could not run systemctl: No such file or directory", "", "no systemd here"},
      {std::string(kLinked) + " FAKE_SYSTEMCTL_STATUS=1", true,
       "Registering the systemd user service \"vardune\" failed", "systemctl [--user] [daemon-reload]\n",
       "the manager refuses"},
  };
  for (const auto& c : cases) {
    fs::remove(log_);
    r = run({"service", "install"}, c.env, c.tools);
    EXPECT_EQ(r.status, 1) << c.reason;
    EXPECT_EQ(r.out, "") << c.reason;
    EXPECT_EQ(r.err, "✗ " + c.error + "\n") << c.reason;
    EXPECT_EQ(calls(), c.calls) << c.reason;
    EXPECT_FALSE(fs::exists(unit_)) << c.reason << ": a failed install takes its unit back";
  }
}

// A shell without a user service manager (su, a container, cron): systemctl can only say that it
// found no bus. Install says what that means and what to do, and leaves the unit file as it
// found it; uninstall says it once and still removes the unit.
TEST_F(ServiceProcessTest, WithoutAUserManagerInstallSaysSoAndTakesItsUnitBack) {
  write_manifest("tunnels:\n  web:\n    http: 3000\n");
  // systemctl may first remark on the unit file itself.
  const std::string no_bus = " FAKE_SYSTEMCTL_STATUS=1 FAKE_SYSTEMCTL_SAYS=" +
                             shell_quoted("Unit vardune.service is masked, ignoring.\nFailed to connect to bus: No medium found");
  const std::string error =
      "✗ No systemd user service manager runs in this session: Failed to connect to bus: No medium found\n"
      "  Log in on a desktop or over ssh (systemd starts one for each login) and run `vardune service install` there, "
      "or run the tunnels yourself with `vardune start`\n";
  struct Case {
    std::optional<std::string> earlier_unit;
    const char* reason;
  };
  const Case cases[] = {
      {std::nullopt, "no unit before: none after"},
      {"[Unit]\nDescription=an earlier install\n", "an earlier unit comes back as it was"},
  };
  for (const auto& c : cases) {
    if (c.earlier_unit) {
      fs::create_directories(unit_.parent_path());
      std::ofstream(unit_) << *c.earlier_unit;
    }
    fs::remove(log_);
    ProcessOutcome r = run({"service", "install"}, kLinked + no_bus);
    EXPECT_EQ(r.status, 1) << c.reason;
    EXPECT_EQ(r.out, "") << c.reason;
    EXPECT_EQ(r.err, error) << c.reason;
    EXPECT_EQ(calls(), "systemctl [--user] [daemon-reload]\n") << c.reason;
    if (c.earlier_unit) {
      EXPECT_EQ(read_all(unit_), *c.earlier_unit) << c.reason;
    } else {
      EXPECT_FALSE(fs::exists(unit_)) << c.reason;
    }
  }

  // The unit of that earlier install goes without a manager, said once.
  fs::remove(log_);
  ProcessOutcome r = run({"service", "uninstall"}, no_bus);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "! No systemd user service manager runs in this session (systemctl: Failed to connect to bus: No medium "
            "found); the unit file is removed all the same\n"
            "✓ Service removed\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(calls(), "systemctl [--user] [disable] [--now] [vardune.service]\n");
  EXPECT_FALSE(fs::exists(unit_));
}

// What systemctl says about anything else still reaches the user as systemctl said it.
TEST_F(ServiceProcessTest, OtherWordsOfTheManagerPassThrough) {
  write_manifest("tunnels:\n  web:\n    http: 3000\n");
  const std::string refusal = " FAKE_SYSTEMCTL_STATUS=1 FAKE_SYSTEMCTL_SAYS=" + shell_quoted("Access denied");
  ProcessOutcome r = run({"service", "install"}, kLinked + refusal);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Access denied\n✗ Registering the systemd user service \"vardune\" failed\n");
  EXPECT_FALSE(fs::exists(unit_));

  ASSERT_EQ(run({"service", "install"}, kLinked).status, 0);
  fs::remove(log_);
  r = run({"service", "uninstall"}, refusal);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Service removed\n");
  EXPECT_EQ(r.err, "Access denied\nAccess denied\n") << "disable and the reload each said it";
  EXPECT_FALSE(fs::exists(unit_));
}

TEST_F(ServiceProcessTest, UninstallRemovesWhatIsThereAndReportsWhatStays) {
  ProcessOutcome r = run({"service", "uninstall"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Service removed\n");
  EXPECT_EQ(calls(), "") << "nothing installed, nothing to tell the manager";

  write_manifest("tunnels:\n  web:\n    http: 3000\n");
  ASSERT_EQ(run({"service", "install"}, kLinked).status, 0);
  fs::remove(log_);
  r = run({"service", "uninstall"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Service removed\n");
  EXPECT_EQ(calls(), "systemctl [--user] [disable] [--now] [vardune.service]\nsystemctl [--user] [daemon-reload]\n");
  EXPECT_FALSE(fs::exists(unit_));

  // Something that cannot be removed stands where the unit goes.
  fs::create_directories(unit_ / "in-the-way");
  r = run({"service", "uninstall"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "✗ Could not remove " + unit_.string() + ": Directory not empty\n");
}

TEST_F(ServiceProcessTest, LinksRegisterAndForget) {
  ProcessOutcome r = run({"links", "register"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ vardune:// links now open in this vardune\n  " + handler_.string() +
                       "\n  Your browser will ask before it opens one.\n");
  EXPECT_EQ(calls(), "xdg-mime [default] [vardune-url.desktop] [x-scheme-handler/vardune]\n");
  // The program's folder holds a blank, "%" and "$": not every opener could start it from there,
  // so the entry names a link to it in the (plain) data folder.
  const fs::path launcher = data_ / "vardune" / "vardune";
  EXPECT_EQ(read_all(handler_), "[Desktop Entry]\nType=Application\nName=vardune\nComment=Opens vardune:// links\n"
                                "Exec=" + launcher.string() + " gui %u\n"
                                "Terminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/vardune;\n");
  ASSERT_TRUE(fs::is_symlink(launcher));
  EXPECT_EQ(fs::read_symlink(launcher), *exe_);

  for (int round = 0; round < 2; ++round) {  // the second time nothing is registered
    r = run({"links", "forget"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "✓ vardune:// links are no longer handled by vardune\n");
    EXPECT_FALSE(fs::exists(handler_));
    EXPECT_FALSE(fs::exists(fs::symlink_status(launcher)));
  }

  // A copy at a plain path is named itself, and the launcher of the earlier copy goes.
  ASSERT_EQ(run({"links", "register"}).status, 0);
  const fs::path plain = home_.dir() / "plain" / "vardune";
  fs::create_directories(plain.parent_path());
  fs::copy_file(*exe_, plain);
  r = home_.run(plain, {"links", "register"},
                "PATH=" + shell_quoted(tools_.string()) + " XDG_DATA_HOME=" + shell_quoted(data_.string()) +
                    " FAKE_TOOL_LOG=" + shell_quoted(log_.string()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_all(handler_).find("\nExec=" + plain.string() + " gui %u\n"), std::string::npos) << read_all(handler_);
  EXPECT_FALSE(fs::exists(fs::symlink_status(launcher)));
  ASSERT_EQ(run({"links", "forget"}).status, 0);

  fs::create_directories(handler_ / "in-the-way");
  r = run({"links", "forget"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "✗ Could not remove " + handler_.string() + ": Directory not empty\n");
}

TEST_F(ServiceProcessTest, LinksRegisterFailsWhenXdgMimeDoes) {
  struct Case {
    std::string env;
    bool tools;
    std::string error;
  };
  const Case cases[] = {
      {"", false, "Could not run xdg-mime: No such file or directory"},
      {"FAKE_XDG_MIME_STATUS=4", true, "xdg-mime refused to register " + handler_.string()},
  };
  for (const auto& c : cases) {
    ProcessOutcome r = run({"links", "register"}, c.env, c.tools);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.out, "") << c.error;
    EXPECT_EQ(r.err, "✗ " + c.error + "\n");
  }
}

}  // namespace
}  // namespace vardune

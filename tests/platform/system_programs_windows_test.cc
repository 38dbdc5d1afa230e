// The system's own programs that the Windows build starts (reg, netstat, tasklist, schtasks,
// powershell, cmd and the installer's msiexec) come from the system folder. Windows looks for a
// program named without a folder beside the program and in the current folder first: copies
// left there under those names must never run, whichever path of the program starts them.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/spawn_windows.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace vardune::platform {
namespace {

namespace fs = std::filesystem;

const fs::path kBuild = fs::path(VARDUNE_BUILD_DIR).make_preferred();
constexpr const char* kSystemPrograms[] = {"reg", "netstat", "tasklist", "schtasks", "powershell", "cmd", "msiexec"};

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder where copies are planted, and the marks they left: a line for each run, with the
// command line it was given.
struct Place {
  const char* name;
  fs::path dir;

  void plant() const {
    for (const char* program : kSystemPrograms) {
      fs::copy_file(kBuild / "planted_tool.exe", dir / (std::string(program) + ".exe"),
                    fs::copy_options::overwrite_existing);
    }
  }
  void unplant() const {
    for (const char* program : kSystemPrograms) fs::remove(dir / (std::string(program) + ".exe"));
  }
  std::string marks() const {
    std::string out;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() != ".ran") continue;
      std::ifstream runs(entry.path(), std::ios::binary);
      for (std::string line; std::getline(runs, line);) {
        out += "  " + entry.path().stem().string() + " " + name + " ran: " + line + "\n";
      }
      runs.close();
      fs::remove(entry.path());
    }
    return out;
  }
};

// Sets the test's current folder, which the programs it starts inherit, for the object's life.
class CurrentFolder {
 public:
  explicit CurrentFolder(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~CurrentFolder() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

bool registry_has(const wchar_t* key, const wchar_t* value) {
  HKEY opened = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
  const bool has = !value || ::RegQueryValueExW(opened, value, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  ::RegCloseKey(opened);
  return has;
}

constexpr const wchar_t* kSchemeCommand = L"Software\\Classes\\vardune\\shell\\open\\command";
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kNoProduct = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

// One path of the program that starts system programs, and how the system's own show that they
// ran: the start of what the path printed and, where they write the registry, what is there after.
struct ProgramPath {
  const char* name;
  const char* program;  // a copy of it beside the planted ones: "vardune" or "system_helpers"
  std::vector<std::string> args;
  const char* starts;
  std::string said;
  const wchar_t* key = nullptr;
  const wchar_t* value = nullptr;
  bool present = false;
  bool only_under_wine = false;  // on Windows it would change the user's own registrations
};

TEST(SystemProgramsTest, CopiesBesideTheProgramOrInTheCurrentFolderNeverRun) {
  testing::TempDir tmp("planted");
  const fs::path program_dir = tmp.path() / "program";
  const fs::path current_dir = tmp.path() / "current";
  fs::create_directories(program_dir);
  fs::create_directories(current_dir);
  fs::copy_file(kBuild / "vardune-stripped", program_dir / "vardune.exe");
  fs::copy_file(kBuild / "system_helpers.exe", program_dir / "system_helpers.exe");

  const std::vector<ProgramPath> paths = {
      {"the port scan", "system_helpers", {"scan"}, "netstat, tasklist", "ok: "},
      {"links register", "vardune", {"links", "register"}, "reg",
       "\xE2\x9C\x93 vardune:// links now open in this vardune", kSchemeCommand, nullptr, true, true},
      {"links forget", "vardune", {"links", "forget"}, "reg",
       "\xE2\x9C\x93 vardune:// links are no longer handled by vardune", kSchemeCommand, nullptr, false, true},
      {"launch at login on", "system_helpers", {"login-on"}, "reg", "ok: written, listed: yes", kRunKey, L"vardune",
       true, true},
      {"launch at login off", "system_helpers", {"login-off"}, "reg", "ok: written, listed: no", kRunKey, L"vardune",
       false, true},
      // wine's powershell.exe runs nothing and its schtasks.exe lists no task: only the system's
      // own give this failure, where copies say that all went well.
      {"the logon task", "system_helpers", {"logon"}, "powershell, schtasks",
       "error: Registering the scheduled task \"vardune\" failed: PowerShell ended without an error, but the task "
       "scheduler does not list the task",
       nullptr, nullptr, false, true},
      {"removing the logon task", "system_helpers", {"logoff"}, "schtasks", "ok: ", nullptr, nullptr, false, true},
      // The system's msiexec cannot remove a product that is not installed (1605); a copy ends
      // with 0.
      {"the installer", "system_helpers", {"install", "msiexec /x {" + std::string(kNoProduct) + "} /quiet"},
       "cmd, msiexec", "error: The installer stopped at once with exit status 1605"},
  };
  const Place places[] = {{"beside the program", program_dir}, {"in the current folder", current_dir}};
  CurrentFolder current(current_dir);
  std::string ran;
  for (const Place& place : places) {
    place.plant();
    for (const ProgramPath& path : paths) {
      const std::string what = std::string(path.name) + " (" + path.starts + "), copies " + place.name;
      if (path.only_under_wine && !testing::under_wine()) continue;
      const fs::path out = tmp.path() / "out.txt";
      void* child = testing::start_windows_process(program_dir / (std::string(path.program) + ".exe"), path.args,
                                                   {"VARDUNE_SERVER", "VARDUNE_TOKEN", "NO_COLOR"}, {"NO_COLOR=1"}, out,
                                                   tmp.path() / "err.txt");
      ASSERT_NE(child, nullptr) << what;
      const int status = testing::wait_windows_process(child, 120000);
      testing::close_windows_process(child);
      const std::string said = read_text(out);
      EXPECT_EQ(status, 0) << what << ": " << said << read_text(tmp.path() / "err.txt");
      EXPECT_TRUE(said.starts_with(path.said)) << what << " printed:\n" << said;
      if (path.key) {
        EXPECT_EQ(registry_has(path.key, path.value), path.present) << what << ": the registry after it";
      }
      for (const Place& where : places) {
        const std::string marks = where.marks();
        if (!marks.empty()) ran += what + ":\n" + marks;
      }
    }
    place.unplant();
  }
  EXPECT_EQ(ran, "") << "planted copies that ran";
}

}  // namespace
}  // namespace vardune::platform

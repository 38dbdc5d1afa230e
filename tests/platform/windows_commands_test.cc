/*
 * Checks, as exact strings, the argument lists and command lines that the Windows build gives to
 * reg.exe, schtasks, PowerShell and cmd.exe. The builders under test return Arguments vectors, and
 * command_lines turns each vector into one line with windows_command_line, so a test can check
 * both the words and how they are quoted. The task script cases check how ASCII and typographic
 * single quotes in an executable path are doubled for PowerShell, and that the script file begins
 * with a UTF-8 byte order mark. The last test resolves bare program names into the system folder
 * and leaves every kind of path alone.
 */
#include "platform/windows_commands.h"

#include <gtest/gtest.h>

#include "base/command_line.h"

namespace vardune::platform::windows {
namespace {

// How each run reaches reg.exe: one command line, quoted by the standard rules.
std::vector<std::string> command_lines(const std::vector<Arguments>& runs) {
  // Each run becomes one string that begins with the quoted program name "reg". The runs keep
  // their order, so the first string belongs to the first write.
  std::vector<std::string> out;
  for (const auto& run : runs) out.push_back(windows_command_line("reg", run));
  return out;
}

// The executable path holds a blank. The second expectation shows that it still reaches reg.exe as
// one quoted argument, and that the quotes inside the command value are escaped as \" so that reg
// stores them.
TEST(WindowsCommandsTest, SchemeRegistrationKeepsAPathWithBlanksInOneArgument) {
  const std::string exe = R"(C:\Program Files\vardune\vardune.exe)";
  // There are four writes, in this order: the key's default value, the empty URL Protocol value,
  // the icon, and the open command. The open command runs the executable with gui and passes the
  // link as %1.
  EXPECT_EQ(scheme_writes(exe),
            (std::vector<Arguments>{
                {"add", R"(HKCU\Software\Classes\vardune)", "/ve", "/d", "URL:vardune", "/f"},
                {"add", R"(HKCU\Software\Classes\vardune)", "/v", "URL Protocol", "/d", "", "/f"},
                {"add", R"(HKCU\Software\Classes\vardune\DefaultIcon)", "/ve", "/d", exe + ",0", "/f"},
                {"add", R"(HKCU\Software\Classes\vardune\shell\open\command)", "/ve", "/d", "\"" + exe + "\" gui \"%1\"",
                 "/f"},
            }));
  // An empty value becomes "" instead of disappearing. Arguments that hold no blank or quote stay
  // bare.
  EXPECT_EQ(command_lines(scheme_writes(exe)),
            (std::vector<std::string>{
                R"("reg" add HKCU\Software\Classes\vardune /ve /d URL:vardune /f)",
                R"("reg" add HKCU\Software\Classes\vardune /v "URL Protocol" /d "" /f)",
                R"("reg" add HKCU\Software\Classes\vardune\DefaultIcon /ve /d "C:\Program Files\vardune\vardune.exe,0" /f)",
                R"("reg" add HKCU\Software\Classes\vardune\shell\open\command /ve /d "\"C:\Program Files\vardune\vardune.exe\" gui \"%1\"" /f)",
            }));
  // The query and the removal name only the key. The /f on removal makes reg delete the key
  // without asking.
  EXPECT_EQ(scheme_query(), (Arguments{"query", R"(HKCU\Software\Classes\vardune)"}));
  EXPECT_EQ(scheme_removal(), (Arguments{"delete", R"(HKCU\Software\Classes\vardune)", "/f"}));
}

TEST(WindowsCommandsTest, TaskScriptDoublesSingleQuotesOfThePath) {
  struct Case {
    const char* exe;
    const char* line3;
    const char* reason;
  };
  // Each case gives only the third line of the script, the one that holds the path. The expected
  // script is the same around it for every path. The typographic quotes U+2019, U+2018, U+201A and
  // U+201B are doubled like the ASCII quote. U+201C and U+2026 begin with the same UTF-8 lead
  // bytes, yet they stay single, so the match is on whole characters and not on bytes.
  const Case cases[] = {
      {R"(C:\Tools\vardune.exe)", R"($action = New-ScheduledTaskAction -Execute 'C:\Tools\vardune.exe' -Argument 'start')",
       "a plain path"},
      {R"(C:\Users\o'brien\my tools\vardune.exe)",
       R"($action = New-ScheduledTaskAction -Execute 'C:\Users\o''brien\my tools\vardune.exe' -Argument 'start')",
       "a quote is doubled, blanks stay inside the string"},
      {R"(C:\''\vardune.exe)", R"($action = New-ScheduledTaskAction -Execute 'C:\''''\vardune.exe' -Argument 'start')",
       "each quote on its own"},
      {R"(C:\$env:x\vardune.exe)", R"($action = New-ScheduledTaskAction -Execute 'C:\$env:x\vardune.exe' -Argument 'start')",
       "no expansion inside single quotes"},
      {"C:\\Users\\Jos\u00E9\\vardune.exe",
       "$action = New-ScheduledTaskAction -Execute 'C:\\Users\\Jos\u00E9\\vardune.exe' -Argument 'start'",
       "a letter outside ASCII stays as it is"},
      {"C:\\Users\\O\u2019Brien\\vardune.exe",
       "$action = New-ScheduledTaskAction -Execute 'C:\\Users\\O\u2019\u2019Brien\\vardune.exe' -Argument 'start'",
       "PowerShell ends a quoted string at a typographic quote too"},
      {"C:\\\u2018\u201A\u201B\\vardune.exe",
       "$action = New-ScheduledTaskAction -Execute 'C:\\\u2018\u2018\u201A\u201A\u201B\u201B\\vardune.exe' -Argument 'start'",
       "so at U+2018, U+201A and U+201B"},
      {"C:\\\u201C\u2026\u00E9\\vardune.exe",
       "$action = New-ScheduledTaskAction -Execute 'C:\\\u201C\u2026\u00E9\\vardune.exe' -Argument 'start'",
       "other characters of the same UTF-8 lead bytes stay single"},
  };
  for (const auto& c : cases) {
    // task_script_file is compared against this same string below, with the byte order mark in
    // front.
    const std::string script = task_script(c.exe);
    EXPECT_EQ(script,
              "$ErrorActionPreference = 'Stop'\n"
              "$user = \"$env:USERDOMAIN\\$env:USERNAME\"\n" +
                  std::string(c.line3) +
                  "\n"
                  "$trigger = New-ScheduledTaskTrigger -AtLogOn -User $user\n"
                  "$settings = New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries `\n"
                  "-StartWhenAvailable -ExecutionTimeLimit ([TimeSpan]::Zero)\n"
                  "Register-ScheduledTask -TaskName 'vardune' -Action $action -Trigger $trigger -Settings $settings "
                  "-Force | Out-Null\n")
        << c.reason;
    // The file PowerShell reads: UTF-8 that says so, so that "é" in a path is not read as "Ã©".
    EXPECT_EQ(task_script_file(c.exe), "\xEF\xBB\xBF" + script) << c.reason;
  }
}

// cmd.exe does not read the standard quoting: given `/c "text"` it strips the first and the last
// quote and runs the rest as it stands. The installer's paths keep their own quotes that way.
TEST(WindowsCommandsTest, CmdGetsTheInstallerTextAsItStands) {
  // The expected line wraps the whole text in one pair of quotes and escapes nothing inside it.
  // The quotes that are already in the text therefore reach cmd exactly as they were written.
  struct Case {
    const char* text;
    const char* line;
    const char* reason;
  };
  const Case cases[] = {
      {R"(msiexec /i "C:\Users\a b\Temp\vardune-x64.msi" /passive /norestart)",
       R"(cmd /c "msiexec /i "C:\Users\a b\Temp\vardune-x64.msi" /passive /norestart")", "the installer alone"},
      {R"(msiexec /i "C:\T\vardune-x64.msi" /passive /norestart && start "" "C:\Program Files\vardune\vardune.exe" gui)",
       R"(cmd /c "msiexec /i "C:\T\vardune-x64.msi" /passive /norestart && start "" "C:\Program Files\vardune\vardune.exe" gui")",
       "then the desktop: the empty title stays two quotes, no backslash anywhere before a quote"},
  };
  // Both cases hold inner quotes next to the outer ones. cmd keeps those inner quotes only because
  // no backslash is put in front of them.
  for (const auto& c : cases) EXPECT_EQ(cmd_command_line(c.text), c.line) << c.reason;
}

TEST(WindowsCommandsTest, TaskAndLaunchAtLoginRuns) {
  EXPECT_EQ(task_script_name(), "vardune-service.ps1");
  // The script is run without the user's profile and past the execution policy. The path, which
  // holds a blank, stays one quoted argument.
  EXPECT_EQ(windows_command_line("powershell", powershell_arguments(R"(C:\Users\a b\Temp\vardune-service.ps1)")),
            R"("powershell" -NoProfile -ExecutionPolicy Bypass -File "C:\Users\a b\Temp\vardune-service.ps1")");
  // In the schtasks arguments, /End stops a running task named vardune, and /Delete /F removes
  // that task without asking.
  EXPECT_EQ(task_end(), (Arguments{"/End", "/TN", "vardune"}));
  EXPECT_EQ(task_removal(), (Arguments{"/Delete", "/F", "/TN", "vardune"}));

  // Launch at login is a value named vardune under the user's Run key. Its data starts the
  // executable hidden in gui mode, with the path quoted inside the value because it holds a blank.
  const char* run_key = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";
  EXPECT_EQ(launch_at_login_query(), (Arguments{"query", run_key, "/v", "vardune"}));
  EXPECT_EQ(launch_at_login_add(R"(C:\Program Files\vardune\vardune.exe)"),
            (Arguments{"add", run_key, "/v", "vardune", "/t", "REG_SZ", "/d",
                       R"("C:\Program Files\vardune\vardune.exe" gui --hidden)", "/f"}));
  EXPECT_EQ(launch_at_login_delete(), (Arguments{"delete", run_key, "/v", "vardune", "/f"}));
}

// Every program the Windows build names without a folder is the system's own: Windows would look
// beside vardune.exe and in the current folder first, where anybody may have left one.
TEST(WindowsCommandsTest, SystemProgramsLieInTheSystemFolder) {
  // The system folder is passed in, so the expected paths do not depend on where this machine
  // keeps Windows.
  const char* system = R"(C:\Windows\system32)";
  struct Case {
    const char* name;
    std::optional<std::string> path;
    const char* reason;
  };
  // A bare name gets .exe added unless it already ends in it, in any letter case, and powershell
  // lies in a subfolder of its own. A name with a separator or a drive colon, or an empty name,
  // gives nullopt.
  const Case cases[] = {
      {"reg", R"(C:\Windows\system32\reg.exe)", "the link scheme and launch at login"},
      {"netstat", R"(C:\Windows\system32\netstat.exe)", "the port scan"},
      {"tasklist", R"(C:\Windows\system32\tasklist.exe)", "the port scan's names"},
      {"schtasks", R"(C:\Windows\system32\schtasks.exe)", "the logon task"},
      {"cmd", R"(C:\Windows\system32\cmd.exe)", "the installer's hand-over"},
      {"msiexec", R"(C:\Windows\system32\msiexec.exe)", "the installer"},
      {"powershell", R"(C:\Windows\system32\WindowsPowerShell\v1.0\powershell.exe)", "in a folder of its own"},
      {"PowerShell.EXE", R"(C:\Windows\system32\WindowsPowerShell\v1.0\PowerShell.EXE)", "names in any case"},
      {"reg.exe", R"(C:\Windows\system32\reg.exe)", "the extension given"},
      {R"(C:\Program Files\vardune\vardune.exe)", std::nullopt, "a path stays as it is"},
      {R"(.\reg.exe)", std::nullopt, "so does a relative one"},
      {"tools/reg", std::nullopt, "with either separator"},
      {"C:reg.exe", std::nullopt, "or a drive"},
      {"", std::nullopt, "no name, no program"},
  };
  for (const auto& c : cases) EXPECT_EQ(system_program(system, c.name), c.path) << c.name << ": " << c.reason;
  // A folder given with a trailing backslash does not get a second one in the result.
  EXPECT_EQ(system_program(R"(C:\Windows\system32\)", "reg"), R"(C:\Windows\system32\reg.exe)") << "a folder that ends in \\";
}

}  // namespace
}  // namespace vardune::platform::windows

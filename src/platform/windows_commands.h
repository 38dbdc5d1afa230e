// The child processes through which the Windows build registers vardune with the system: the
// argument lists of reg.exe (link scheme, launch at login), schtasks.exe and powershell.exe,
// the script that registers the logon task, and cmd.exe's command line for the installer.
// Pure text: what the Windows services run, and what tests check anywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardune::platform::windows {

using Arguments = std::vector<std::string>;

/// Where the system's own program that `name` calls ("reg", "netstat.exe", "powershell") lies
/// in the system folder `system_dir`: "{system_dir}\\{name}.exe" (".exe" only when missing),
/// PowerShell in its sub-folder "WindowsPowerShell\\v1.0". Nothing for a name with a folder or
/// drive in it: that is a path, taken as it stands. Windows looks for a bare name beside the
/// program and in the current folder first, where anybody may have put a program of that name.
std::optional<std::string> system_program(std::string_view system_dir, std::string_view name);

/// The command line that has cmd.exe run `command_text`: "cmd /c " and the text in one pair of
/// double quotes, nothing inside escaped. cmd strips that first and last quote and runs the rest
/// as it stands, inner quotes included; the standard argument quoting would write those as \",
/// which cmd hands on literally (msiexec then looked for a package named with the quotes).
std::string cmd_command_line(std::string_view command_text);

/// The link scheme's key, and the name of the logon task and of the launch-at-login value.
inline constexpr std::string_view kSchemeKey = "HKCU\\Software\\Classes\\vardune";
inline constexpr std::string_view kTaskName = "vardune";
inline constexpr std::string_view kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

/// The four reg.exe runs that register the scheme, each beginning with "add": the key's
/// default "URL:vardune", the empty "URL Protocol" value, the icon "{exe},0" and the open
/// command "\"{exe}\" gui \"%1\"".
std::vector<Arguments> scheme_writes(std::string_view exe);
/// The reg.exe run that asks whether the scheme's key is there (status 0 when it is).
Arguments scheme_query();
/// The reg.exe run that removes the scheme's key.
Arguments scheme_removal();

/// The file name of the registration script in the temporary folder.
std::string task_script_name();
/// The seven lines that register the logon task for `exe` (its single quotes doubled for the
/// single-quoted PowerShell string): run "start" at the user's logon, on battery too, late when
/// missed, without a time limit, replacing an earlier task.
std::string task_script(std::string_view exe);
/// The bytes of the script's file: UTF-8 with a byte-order mark, which Windows PowerShell
/// needs to read it as UTF-8 (without one it reads the legacy code page, and a path with "é"
/// names no program).
std::string task_script_file(std::string_view exe);
/// powershell.exe's arguments for running the script at `script`.
Arguments powershell_arguments(std::string_view script);
/// The two schtasks.exe runs that end and delete the task.
Arguments task_end();
Arguments task_removal();

/// reg.exe's runs for the launch-at-login value: the query, the add with "\"{exe}\" gui
/// --hidden", and the delete.
Arguments launch_at_login_query();
Arguments launch_at_login_add(std::string_view exe);
Arguments launch_at_login_delete();

}  // namespace vardune::platform::windows

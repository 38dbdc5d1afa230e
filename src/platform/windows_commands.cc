/*
 * Builds, as plain strings, the argument lists that the Windows services hand to reg.exe,
 * schtasks.exe and powershell.exe, the command line for cmd.exe, and the text of the logon-task
 * script. No function here runs a process or touches the system, so each one can be checked on any
 * platform. The only state they share is the scheme-key, task-name and Run-key constants from the
 * header.
 */
#include "platform/windows_commands.h"

#include <algorithm>
#include <iterator>

namespace vardune::platform::windows {

namespace {

std::string text(std::string_view s) { return std::string(s); }

bool same_ignoring_case(std::string_view a, std::string_view b) {
  // Only ASCII letters fold; every other byte, including each byte of a multi-byte UTF-8
  // character, must match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::optional<std::string> system_program(std::string_view system_dir, std::string_view name) {
  // A backslash, slash or colon means a folder or drive is named, so the caller is left to take
  // the name as a path.
  if (name.empty() || name.find_first_of("\\/:") != std::string_view::npos) return std::nullopt;
  std::string file(name);
  // The length test, which must exceed four, keeps a bare ".exe" from counting as an extension:
  // "reg" becomes "reg.exe", "REG.EXE" stays as it is, and ".exe" becomes ".exe.exe".
  const bool has_extension = name.size() > 4 && same_ignoring_case(name.substr(name.size() - 4), ".exe");
  if (!has_extension) file += ".exe";
  std::string dir(system_dir);
  if (!dir.empty() && dir.back() != '\\') dir += '\\';
  // This runs after the extension is added, so "powershell" and "PowerShell.exe" both resolve into
  // the sub-folder, e.g. "C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe".
  if (same_ignoring_case(file, "powershell.exe")) dir += "WindowsPowerShell\\v1.0\\";
  return dir + file;
}

std::string cmd_command_line(std::string_view command_text) { return "cmd /c \"" + text(command_text) + "\""; }

std::vector<Arguments> scheme_writes(std::string_view exe) {
  const std::string key = text(kSchemeKey);
  const std::string path = text(exe);
  return {
      {"add", key, "/ve", "/d", "URL:vardune", "/f"},
      {"add", key, "/v", "URL Protocol", "/d", "", "/f"},
      {"add", key + "\\DefaultIcon", "/ve", "/d", path + ",0", "/f"},
      {"add", key + "\\shell\\open\\command", "/ve", "/d", "\"" + path + "\" gui \"%1\"", "/f"},
  };
}

Arguments scheme_query() { return {"query", text(kSchemeKey)}; }

Arguments scheme_removal() { return {"delete", text(kSchemeKey), "/f"}; }

// GCC 12 takes the copy of a short string in std::string's move constructor, inlined here from
// operator+, for one that runs past the string's end; it does not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
std::string task_script_name() { return text(kTaskName) + "-service.ps1"; }
#pragma GCC diagnostic pop

std::string task_script(std::string_view exe) {
  // PowerShell ends a single-quoted string at the typographic single quotes U+2018 to U+201B as
  // much as at U+0027, and takes each of them doubled as the character itself.
  static constexpr std::string_view kQuotes[] = {"'", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"};
  std::string escaped;
  // At each position, the first quote that starts there is doubled as a whole, so a multi-byte
  // quote is never split; other bytes are copied one at a time. For example, O'Brien becomes
  // O''Brien.
  for (std::size_t i = 0; i < exe.size();) {
    const std::string_view rest = exe.substr(i);
    const auto quote = std::ranges::find_if(kQuotes, [&](std::string_view q) { return rest.starts_with(q); });
    if (quote != std::end(kQuotes)) {
      escaped.append(*quote).append(*quote);
      i += quote->size();
    } else {
      escaped += exe[i++];
    }
  }
  // The escaped path sits inside single quotes, where PowerShell expands nothing, so a $ or a
  // backtick in the path stays literal.
  return "$ErrorActionPreference = 'Stop'\n"
         "$user = \"$env:USERDOMAIN\\$env:USERNAME\"\n"
         "$action = New-ScheduledTaskAction -Execute '" +
         escaped +
         "' -Argument 'start'\n"
         "$trigger = New-ScheduledTaskTrigger -AtLogOn -User $user\n"
         "$settings = New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries `\n"
         "-StartWhenAvailable -ExecutionTimeLimit ([TimeSpan]::Zero)\n"
         "Register-ScheduledTask -TaskName '" +
         text(kTaskName) + "' -Action $action -Trigger $trigger -Settings $settings -Force | Out-Null\n";
}

std::string task_script_file(std::string_view exe) { return "\xEF\xBB\xBF" + task_script(exe); }

Arguments powershell_arguments(std::string_view script) {
  return {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", text(script)};
}

Arguments task_end() { return {"/End", "/TN", text(kTaskName)}; }

Arguments task_removal() { return {"/Delete", "/F", "/TN", text(kTaskName)}; }

Arguments launch_at_login_query() { return {"query", text(kRunKey), "/v", "vardune"}; }

Arguments launch_at_login_add(std::string_view exe) {
  return {"add", text(kRunKey), "/v", "vardune", "/t", "REG_SZ", "/d", "\"" + text(exe) + "\" gui --hidden", "/f"};
}

Arguments launch_at_login_delete() { return {"delete", text(kRunKey), "/v", "vardune", "/f"}; }

}  // namespace vardune::platform::windows

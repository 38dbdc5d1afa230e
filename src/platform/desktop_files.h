// The texts of the files through which the desktop learns about vardune here: XDG desktop
// entries (the vardune:// link handler, the launch-at-login entry) and the systemd user unit
// of the logon service. Pure text; the *_linux.cc services write them.
#pragma once

#include <string>
#include <string_view>

namespace vardune::platform {

/// The unit's name, as systemctl is told it.
inline constexpr std::string_view kServiceUnit = "vardune.service";
/// The link handler's desktop file name, as xdg-mime is told it.
inline constexpr std::string_view kUrlHandlerEntry = "vardune-url.desktop";
/// The scheme's MIME type.
inline constexpr std::string_view kSchemeMimeType = "x-scheme-handler/vardune";

/// One word of an ExecStart= line that systemd reads back as `word`: in double quotes, with
/// "\" and "\"" escaped by a backslash, control characters as "\xNN", "%" as "%%" (specifiers)
/// and "$" as "$$" (variable expansion).
std::string systemd_quoted(std::string_view word);

/// The user unit that runs `exe start` once the user's session has started.
std::string service_unit(std::string_view exe);

/// An Exec= value's word that the desktop reads back as `word`: in double quotes, with "\"",
/// "`", "$" and "\" escaped by a backslash and "%" as "%%"; then the value's own escapes
/// ("\\", "\n", "\t", "\r") on top, as desktop files demand (so one backslash ends up as four).
std::string desktop_exec_quoted(std::string_view word);

/// The hidden application entry that opens vardune:// links with `exe gui URL`.
std::string url_handler_entry(std::string_view exe);

/// The autostart entry that starts `exe gui --hidden` at login.
std::string autostart_entry(std::string_view exe);

}  // namespace vardune::platform

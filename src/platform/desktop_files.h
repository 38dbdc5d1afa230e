// The texts of the files through which the desktop learns about vardune here: XDG desktop
// entries (the vardune:// link handler, the launch-at-login entry) and the systemd user unit
// of the logon service. Pure text; the *_linux.cc services write them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vardune::platform {

/// The unit's name, as systemctl is told it.
inline constexpr std::string_view kServiceUnit = "vardune.service";
/// The link handler's desktop file name, as xdg-mime is told it.
inline constexpr std::string_view kUrlHandlerEntry = "vardune-url.desktop";
/// The scheme's MIME type.
inline constexpr std::string_view kSchemeMimeType = "x-scheme-handler/vardune";

/// The executable word of an ExecStart= line that systemd runs as `exe`: in double quotes, "%"
/// as "%%" (specifiers), bytes that are not UTF-8 as "\xNN"; "$" stays as it is, since systemd
/// expands variables in the arguments only. Nothing for a path that systemd refuses to run:
/// one holding a quote, a backslash or a control character, however written.
std::optional<std::string> systemd_executable(std::string_view exe);

/// The user unit that runs `exe start` once the user's session has started; nothing when
/// systemd cannot run `exe` (see systemd_executable).
std::optional<std::string> service_unit(std::string_view exe);

/// An Exec= value's word that the desktop reads back as `word`. Quoted only when it holds a
/// character that the desktop-entry rules reserve (blank, tab, line break, quotes, "\", "<",
/// ">", "~", "|", "&", ";", "$", "*", "?", "#", "(", ")", "`"): openers that do not read quotes
/// (the generic xdg-open without a desktop environment) then still run a plain path. Quoting
/// puts it in double quotes, with "\"", "`", "$" and "\" escaped by a backslash. "%" is "%%"
/// either way; then the value's own escapes ("\\", "\n", "\t", "\r") on top, as desktop files
/// demand (so one backslash ends up as four).
std::string desktop_exec_quoted(std::string_view word);

/// Whether every opener of links starts the program at `path` from an Exec= line that names it
/// as it stands. The generic xdg-open (no desktop environment) takes the first word up to a
/// blank, undoes neither quotes nor "%%" and hands the word unquoted to `which`, where "*", "?"
/// and "[" are patterns; GLib (gio, and the desktops and browsers built on it) looks for the
/// program before it undoes "%%", so a "%" fails there either way. True for paths of letters,
/// digits, "/", ".", "_", "-", "+", ",", ":", "@", "=" and bytes above 127 (UTF-8) only.
bool plain_exec_path(std::string_view path);

/// The path that the link handler's Exec= names: `program` itself, or `launcher` (a symbolic
/// link to it) where more openers start that. The program whenever its own path is plain;
/// otherwise whichever of the two more openers start: a plain path every one, a path without
/// "%" GLib only (quoted), any other none. Ties go to the program.
std::string_view handler_path(std::string_view program, std::string_view launcher);

/// The hidden application entry that opens vardune:// links with `exe gui URL`.
std::string url_handler_entry(std::string_view exe);

/// The autostart entry that starts `exe gui --hidden` at login.
std::string autostart_entry(std::string_view exe);

}  // namespace vardune::platform

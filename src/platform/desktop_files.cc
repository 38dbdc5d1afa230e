/*
 * Builds the text of the systemd user unit and of the XDG desktop entries for the link handler and
 * autostart. systemd_executable quotes a path for ExecStart= byte by byte: it refuses some
 * characters outright, doubles "%" and escapes bytes that are not UTF-8, and service_unit wraps
 * the result in a unit. desktop_exec_quoted applies Exec= quoting first and then the desktop
 * file's own string escapes. plain_exec_path and handler_path decide which of two paths an Exec=
 * line should name.
 */
#include "platform/desktop_files.h"

#include <cstdio>

#include "base/unicode.h"

namespace vardune::platform {

namespace {

std::string hex_escape(unsigned char c) {
  char buf[8];
  // "\\x%02x" always yields four characters plus the terminator, so eight bytes always suffice;
  // 0xC3 becomes "\xc3".
  std::snprintf(buf, sizeof buf, "\\x%02x", c);
  return buf;
}

// Bytes 0x00 to 0x1F and DEL only; bytes from 0x80 up go on to the UTF-8 check.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::optional<std::string> systemd_executable(std::string_view exe) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < exe.size();) {
    const auto c = static_cast<unsigned char>(exe[pos]);
    // Checked on the raw byte before any decoding, so these refusals hold however the surrounding
    // bytes decode.
    if (is_control(c) || c == '"' || c == '\'' || c == '\\') return std::nullopt;
    if (c == '%') {
      out += "%%";
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    // Advances pos past one sequence; the decoded value serves only to tell a valid sequence from
    // a replacement.
    const char32_t cp = unicode::next_code_point(exe, pos);
    const std::string_view sequence = exe.substr(start, pos - start);
    // systemd ignores a line that is not UTF-8; an escaped byte is taken as it is.
    if (cp == 0xFFFD && sequence != "\xEF\xBF\xBD") {
      out += hex_escape(c);
    } else {
      out += sequence;
    }
  }
  return out + "\"";
}

std::optional<std::string> service_unit(std::string_view exe) {
  std::optional<std::string> executable = systemd_executable(exe);
  if (!executable) return std::nullopt;
  // Nothing when exe cannot be written as an ExecStart= word.
  return "[Unit]\n"
         "Description=vardune tunnels of tunnels.yml\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         *executable +
         " start\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

std::string desktop_exec_quoted(std::string_view word) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty word is quoted so that it still stands as a word: "" rather than nothing.
  const bool needs_quotes = word.empty() || word.find_first_of(kReserved) != std::string_view::npos;
  std::string quoted = needs_quotes ? "\"" : "";
  for (char ch : word) {
    // Trace for "a $b": the blank forces quotes, this pass gives "a \$b" in quotes, and the second
    // pass doubles the backslash to "a \\$b".
    if (needs_quotes && (ch == '"' || ch == '`' || ch == '$' || ch == '\\')) quoted += '\\';
    // Doubled whether quoted or not, since Exec= reads "%" as the start of a field code.
    if (ch == '%') quoted += '%';
    quoted += ch;
  }
  if (needs_quotes) quoted += '"';
  // Second pass: the desktop file's own string escapes, applied over the whole quoted word,
  // including any backslashes the first pass added.
  std::string out;
  for (char ch : quoted) {
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += ch;
    }
  }
  return out;
}

bool plain_exec_path(std::string_view path) {
  if (path.empty()) return false;
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass, so UTF-8 names stay plain; any other byte must be an ASCII letter,
    // a digit or one of the listed marks.
    const bool plain = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("/._-+,:@=").find(ch) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

std::string_view handler_path(std::string_view program, std::string_view launcher) {
  // Ranks a path: 2 when plain for every opener, 1 when it holds no "%" (GLib still starts it
  // quoted), 0 otherwise.
  const auto reach = [](std::string_view path) {
    if (plain_exec_path(path)) return 2;
    return path.find('%') == std::string_view::npos ? 1 : 0;
  };
  // A strict comparison, so a tie keeps the program; program "/a b" ranks 1, launcher "/x/vardune"
  // ranks 2, and the launcher wins.
  return reach(launcher) > reach(program) ? launcher : program;
}

// "%u" is appended after the quoting, so it stays the field code that the opener replaces with the
// link's URL.
std::string url_handler_entry(std::string_view exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=vardune\n"
         "Comment=Opens vardune:// links\n"
         "Exec=" +
         desktop_exec_quoted(exe) +
         " gui %u\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=" +
         std::string(kSchemeMimeType) + ";\n";
}

std::string autostart_entry(std::string_view exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=vardune\n"
         "Comment=Starts vardune hidden in the tray\n"
         "Exec=" +
         desktop_exec_quoted(exe) +
         " gui --hidden\n"
         "Terminal=false\n";
}

}  // namespace vardune::platform

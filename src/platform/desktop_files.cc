#include "platform/desktop_files.h"

#include <cstdio>

namespace vardune::platform {

namespace {

std::string hex_escape(unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", c);
  return buf;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string systemd_quoted(std::string_view word) {
  std::string out = "\"";
  for (char ch : word) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\\' || ch == '"') {
      out += '\\';
      out += ch;
    } else if (ch == '%') {
      out += "%%";
    } else if (ch == '$') {
      out += "$$";
    } else if (is_control(c)) {
      out += hex_escape(c);
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string service_unit(std::string_view exe) {
  return "[Unit]\n"
         "Description=vardune tunnels of tunnels.yml\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         systemd_quoted(exe) +
         " start\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

std::string desktop_exec_quoted(std::string_view word) {
  std::string quoted = "\"";
  for (char ch : word) {
    if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') quoted += '\\';
    if (ch == '%') quoted += '%';
    quoted += ch;
  }
  quoted += '"';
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

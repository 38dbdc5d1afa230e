#include "cli/print_events.h"

#include <cstdio>
#include <variant>
#include <vector>

#include "base/style.h"
#include "base/unicode.h"
#include "cli/banner.h"

namespace vardune::cli {

namespace {

using style::Color;
using style::escape_control;
using style::paint;

constexpr std::string_view kDot = " · ";

std::string fixed1(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// "{:<4}": padded with blanks to four characters, a longer text whole.
std::string pad4(std::string text) {
  std::size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  if (chars < 4) text.append(4 - chars, ' ');
  return text;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

Color status_color(std::uint16_t status) {
  if (status >= 200 && status <= 299) return Color::kGreen;
  if (status >= 300 && status <= 399) return Color::kCyan;
  if (status >= 400 && status <= 499) return Color::kYellow;
  return Color::kRed;
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string format_bytes(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"kB", "MB", "GB"};
  double v = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  while (v >= 1000.0 && unit + 1 < std::size(kUnits)) {
    v /= 1000.0;
    ++unit;
  }
  return fixed1(v) + " " + kUnits[unit];
}

std::string format_duration(std::uint64_t millis) {
  if (millis < 1000) return std::to_string(millis) + "ms";
  if (millis < 60000) return fixed1(static_cast<double>(millis) / 1000.0) + "s";
  return std::to_string(millis / 60000) + "m " + std::to_string((millis % 60000) / 1000) + "s";
}

std::optional<std::string> describe_visitor(const tunnel::RequestLog& request) {
  std::vector<std::string> parts;
  if (request.country) parts.push_back(*request.country);
  if (request.org) parts.push_back(*request.org);
  parts.insert(parts.end(), request.flags.begin(), request.flags.end());
  if (parts.empty()) return std::nullopt;
  return join(parts, kDot);
}

std::optional<std::string> format_connection_origin(const tunnel::ConnectionLog& connection) {
  std::vector<std::string> parts;
  if (connection.country) parts.push_back(*connection.country);
  if (connection.org) parts.push_back(*connection.org);
  if (parts.empty()) return std::nullopt;
  return join(parts, kDot);
}

std::string format_connection_line(const tunnel::ConnectionLog& connection) {
  std::vector<std::string> parts{pad4(connection.protocol), connection.open ? "open  " : "closed", connection.ip};
  if (connection.open) {
    if (connection.label) parts.push_back(*connection.label);
    if (auto origin = format_connection_origin(connection)) parts.push_back(std::move(*origin));
  } else {
    parts.push_back(format_bytes(connection.bytes_in) + " in, " + format_bytes(connection.bytes_out) + " out, " +
                    format_duration(connection.duration));
    if (connection.reason) parts.push_back(*connection.reason);
  }
  return join(parts, "  ");
}

std::string request_line(const tunnel::RequestLog& request) {
  const std::string method = request.kind == "ws" ? paint("WS ", {.color = Color::kMagenta})
                                                  : paint(pad4(escape_control(request.method)), {.bold = true});
  std::string line = method + " " +
                     paint(std::to_string(request.status), {.color = status_color(request.status), .bold = true}) +
                     " " + paint(escape_control(request.path), {.dim = true}) + " " +
                     paint(std::to_string(request.duration) + "ms", {.dim = true});
  if (auto visitor = describe_visitor(request)) line += paint("  " + escape_control(*visitor), {.dim = true});
  return line + "\n";
}

boost::asio::awaitable<void> print_tunnel_events(Receiver<tunnel::TunnelEvent> events, tunnel::Shaping shaping,
                                                 std::string target, std::string server, ConsoleIo io) {
  using E = tunnel::TunnelEvent;
  SpinnerSlot spinner;
  while (auto event = co_await events.recv()) {
    std::visit(
        Overloaded{
            [&](const E::Connecting&) { spinner_start(spinner, "Connecting to server...", io); },
            [&](const E::Online& e) {
              spinner_clear(spinner);
              print_online_banner(e.info, target, server, shaping, io);
            },
            [&](const E::Reconnected& e) {
              spinner_clear(spinner);
              io.out(style::mark_ok() + " Reconnected, tunnel " + style::cyan(escape_control(e.info.id)) +
                     " is back online\n");
            },
            [&](const E::Replaced& e) {
              spinner_clear(spinner);
              io.out(style::mark_warn() + " The old tunnel expired, a new one was created\n");
              print_online_banner(e.info, target, server, shaping, io);
            },
            [&](const E::Request& e) { print_beside(spinner, request_line(e.log), io); },
            [&](const E::Connection& e) {
              print_beside(spinner, style::dim(escape_control(format_connection_line(e.log))) + "\n", io);
            },
            [&](const E::Access& e) {
              print_beside(spinner,
                           paint("Access:", {.dim = true}) + " " +
                               paint(escape_control(e.text), {.color = Color::kYellow}) + "\n",
                           io);
            },
            [&](const E::Reconnecting& e) { spinner_reconnecting(spinner, e.retry_secs, e.error, io); },
            [&](const E::UpdateAvailable& e) {
              print_beside(spinner,
                           style::mark_update() + " vardune " + escape_control(e.version) + " is available, run " +
                               style::cyan("vardune update") + "\n",
                           io);
            },
            [&](const E::Closed&) {
              spinner_clear(spinner);
              io.out("\n" + style::mark_ok() + " Tunnel closed\n");
            },
            [&](const E::Ended& e) {
              spinner_clear(spinner);
              io.out(style::mark_ok() + " Tunnel ended: " + style::dim(escape_control(e.reason)) + "\n");
            },
        },
        event->value);
  }
  spinner_clear(spinner);
}

}  // namespace vardune::cli

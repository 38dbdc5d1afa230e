#include "cli/print_events.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <variant>
#include <vector>

#include "base/overloaded.h"
#include "base/sleep.h"
#include "base/style.h"
#include "base/unicode.h"
#include "cli/banner.h"
#include "format/format.h"

namespace vardune::cli {

namespace {

using style::Color;
using style::escape_control;
using style::paint;

Color status_color(std::uint16_t status) {
  if (status >= 200 && status <= 299) return Color::kGreen;
  if (status >= 300 && status <= 399) return Color::kCyan;
  if (status >= 400 && status <= 499) return Color::kYellow;
  return Color::kRed;
}

constexpr std::chrono::milliseconds kGatherEvents{20};
// Gathered lines leave once this much is waiting, whether or not the queue ran dry.
constexpr std::size_t kLinesPerWrite = 16 * 1024;

}  // namespace

std::string request_line(const tunnel::RequestLog& request) {
  const std::string method = request.kind == "ws" ? paint("WS ", {.color = Color::kMagenta})
                                                  : paint(format::pad_right(escape_control(request.method), 4), {.bold = true});
  std::string line = method + " " +
                     paint(std::to_string(request.status), {.color = status_color(request.status), .bold = true}) +
                     " " + paint(escape_control(request.path), {.dim = true}) + " " +
                     paint(std::to_string(request.duration) + "ms", {.dim = true});
  if (auto visitor = format::describe_visitor(request)) line += paint("  " + escape_control(*visitor), {.dim = true});
  return line + "\n";
}

boost::asio::awaitable<void> print_tunnel_events(Receiver<tunnel::TunnelEvent> events, spec::Shaping shaping,
                                                 std::string target, std::string server, ConsoleIo io) {
  using E = tunnel::TunnelEvent;
  SpinnerSlot spinner;
  // Lines of events that only print (requests, connections, notices) gather here and leave in
  // one write when the queue runs dry or an event that draws comes next: a busy tunnel then
  // costs one system call per batch instead of one per request.
  std::string lines;
  auto flush = [&] {
    if (lines.empty()) return;
    print_beside(spinner, lines, io);
    lines.clear();
  };
  std::optional<tunnel::TunnelEvent> event = co_await events.recv();
  while (event) {
    if (!event->get<E::Request>() && !event->get<E::Connection>() && !event->get<E::Access>() &&
        !event->get<E::UpdateAvailable>())
      flush();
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
            [&](const E::Request& e) { lines += request_line(e.log); },
            [&](const E::Connection& e) {
              lines += style::dim(escape_control(format::format_connection_line(e.log))) + "\n";
            },
            [&](const E::Access& e) {
              lines += paint("Access:", {.dim = true}) + " " + paint(escape_control(e.text), {.color = Color::kYellow}) +
                       "\n";
            },
            [&](const E::Reconnecting& e) { spinner_reconnecting(spinner, e.retry_secs, e.error, io); },
            [&](const E::UpdateAvailable& e) {
              lines += style::mark_update() + " vardune " + escape_control(e.version) + " is available, run " +
                       style::cyan("vardune update") + "\n";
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
    // The session runs on a worker of its own and a busy tunnel reports every request: a short
    // pause once the queue is empty lets the next events gather, so that the session hands them
    // over without waking this worker for each one.
    // A queue that never runs dry (a steady flood of requests) still shows its lines now and then,
    // and the gathered text stays small.
    if (lines.size() >= kLinesPerWrite) flush();
    event = events.try_recv();
    if (!event) {
      flush();
      if (!events.ended()) co_await sleep_for(kGatherEvents);
      event = co_await events.recv();
    }
  }
  flush();
  spinner_clear(spinner);
}

}  // namespace vardune::cli

// The share printer: its whole output for scripted runs of a joined share.
#include <gtest/gtest.h>

#include <mutex>

#include "base/runtime.h"
#include "base/style.h"
#include "cli/print_connect.h"

namespace vardune::cli {
namespace {

using connect::ConnectEvent;

// Both streams are captured apart so a test can check that stdout and stderr each got only their
// own text.
struct Outcome {
  std::string out;
  std::string err;
};

// Every event is queued and the sender dropped before the printer runs, so the printer sees the
// whole script and then a closed channel. The buffer sits behind a mutex and shared_ptr because
// the two-thread runtime may call the writers from another thread. The 5 ms tick keeps any spinner
// animation short.
Outcome print(std::vector<ConnectEvent> script, bool terminal = false) {
  style::set_colors_enabled(false);
  auto out = std::make_shared<std::pair<std::mutex, Outcome>>();
  ConsoleIo io{.out = [out](std::string_view s) { std::lock_guard l(out->first); out->second.out += s; },
               .err = [out](std::string_view s) { std::lock_guard l(out->first); out->second.err += s; },
               .out_is_terminal = terminal,
               .err_is_terminal = terminal,
               .tick = std::chrono::milliseconds(5)};
  Runtime rt(2);
  auto channel = unbounded_channel<ConnectEvent>();
  for (auto& e : script) channel.first.send(std::move(e));
  // Dropping the sender closes the channel. Without it block_on would not return.
  channel.first.reset();
  rt.block_on(print_connect_events(std::move(channel.second), io));
  return out->second;
}

// Standard output is no terminal here. Connecting and both Reconnecting events add nothing to it,
// and Stopped follows a blank line.
TEST(SharePrinterTest, UsualRunWithReconnectAndStop) {
  Outcome r = print({{ConnectEvent::Connecting{}},
                     {ConnectEvent::Forwarding{"127.0.0.1", 7000, "db", true}},
                     {ConnectEvent::Reconnecting{std::nullopt, 1}},
                     {ConnectEvent::Reconnecting{"refused", 8}},
                     {ConnectEvent::Reconnected{}},
                     {ConnectEvent::Stopped{}}});
  EXPECT_EQ(r.out, "✓ Forwarding 127.0.0.1:7000 (tcp+udp) to db\n"
                   "Press Ctrl+C to stop.\n"
                   "✓ Reconnected\n"
                   "\n"
                   "✓ Stopped\n");
  EXPECT_EQ(r.err, "");
}

// The offline owner's notice appears only after the first Forwarding. A repeated Forwarding prints
// its lines again, and the server's reason is escaped.
TEST(SharePrinterTest, OfflineOwnerRepeatedForwardingAndServerEnd) {
  Outcome r = print({{ConnectEvent::Forwarding{"::1", 4000, "web", false}},
                     {ConnectEvent::Forwarding{"::1", 4000, "web", true}},
                     {ConnectEvent::Disconnected{"the owner closed the share\x1b[2J"}}});
  EXPECT_EQ(r.out, "✓ Forwarding ::1:4000 (tcp+udp) to web\n"
                   "! The owner is currently offline, connections will work once it is back\n"
                   "Press Ctrl+C to stop.\n"
                   "✓ Forwarding ::1:4000 (tcp+udp) to web\n"
                   "Press Ctrl+C to stop.\n"
                   "✓ Disconnected: the owner closed the share\\x1b[2J\n");
}

// With a terminal, the spinner is drawn on stderr. When the channel closes, it is erased with a
// carriage return and clear-line, and stdout stays empty.
TEST(SharePrinterTest, FailureBeforeForwardingOnlyErasesTheSpinner) {
  Outcome r = print({{ConnectEvent::Connecting{}}}, true);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Connecting to server..."), std::string::npos);
  EXPECT_TRUE(r.err.ends_with("\r\x1b[2K"));
}

}  // namespace
}  // namespace vardune::cli

// The plain tunnel printer: its text forms pinned by table, and its whole output for a scripted
// run of events compared with the expected text.
#include <gtest/gtest.h>

#include <mutex>

#include "base/runtime.h"
#include "base/style.h"
#include "cli/banner.h"
#include "cli/print_events.h"

namespace vardune::cli {
namespace {

using tunnel::ConnectionLog;
using tunnel::RequestLog;
using tunnel::TunnelEvent;
using tunnel::TunnelInfo;

struct NoColors : ::testing::Test {
  void SetUp() override { style::set_colors_enabled(false); }
};

// What a printer wrote, with each stream kept apart.
struct Captured {
  std::mutex mu;
  std::string out;
  std::string err;
  std::vector<std::string> copied;
  bool copy_works = true;

  ConsoleIo io(bool out_terminal = false, bool err_terminal = false) {
    return ConsoleIo{
        .out = [this](std::string_view s) { std::lock_guard l(mu); out += s; },
        .err = [this](std::string_view s) { std::lock_guard l(mu); err += s; },
        .out_is_terminal = out_terminal,
        .err_is_terminal = err_terminal,
        .tick = std::chrono::milliseconds(5),
        .copy = [this](std::string_view s) { std::lock_guard l(mu); copied.emplace_back(s); return copy_works; },
    };
  }
};

using FormatBytesTest = NoColors;

TEST_F(FormatBytesTest, DecimalStepsWithOneDecimal) {
  struct Case {
    std::uint64_t bytes;
    const char* want;
    const char* why;
  };
  const Case cases[] = {
      {0, "0 B", "nothing"},
      {999, "999 B", "largest count in bytes"},
      {1000, "1.0 kB", "first kilobyte, lower-case k"},
      {1500, "1.5 kB", "one decimal"},
      {999'950, "1000.0 kB", "rounds up but the unit steps only from an unrounded 1000"},
      {1'000'000, "1.0 MB", "unrounded 1000 kB steps up"},
      {1'500'000, "1.5 MB", "megabytes"},
      {2'000'000'000'000ULL, "2000.0 GB", "nothing above GB"},
      {UINT64_MAX, "18446744073.7 GB", "largest count still in GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.bytes), c.want) << c.bytes << ": " << c.why;
}

TEST_F(FormatBytesTest, DurationsByRange) {
  struct Case {
    std::uint64_t ms;
    const char* want;
    const char* why;
  };
  const Case cases[] = {
      {0, "0ms", "nothing"},
      {999, "999ms", "largest count in milliseconds"},
      {1000, "1.0s", "one second"},
      {3200, "3.2s", "one decimal"},
      {59'999, "60.0s", "rounded, but still below a minute"},
      {60'000, "1m 0s", "a whole minute"},
      {125'000, "2m 5s", "minutes and seconds"},
      {125'999, "2m 5s", "seconds truncated"},
      {3'600'000, "60m 0s", "no hours"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.ms), c.want) << c.ms << ": " << c.why;
}

using VisitorTest = NoColors;

TEST_F(VisitorTest, PartsInOrderJoinedByDots) {
  struct Case {
    std::optional<std::string> country;
    std::optional<std::string> org;
    std::vector<std::string> flags;
    std::optional<std::string> want;
    const char* why;
  };
  const Case cases[] = {
      {{}, {}, {}, std::nullopt, "nothing known"},
      {"DE", {}, {"tor", "vpn"}, "DE · tor · vpn", "flags after the country, no organisation"},
      {"DE", "Example Org", {"vpn"}, "DE · Example Org · vpn", "all three"},
      {"", {}, {}, "", "an empty country still counts"},
      {{}, "Example Org", {}, "Example Org", "organisation alone"},
  };
  for (const auto& c : cases) {
    RequestLog r{.country = c.country, .org = c.org, .flags = c.flags};
    EXPECT_EQ(describe_visitor(r), c.want) << c.why;
  }
}

TEST_F(VisitorTest, ConnectionLines) {
  struct Case {
    ConnectionLog log;
    const char* want;
    const char* why;
  };
  const Case cases[] = {
      {{.label = "db", .open = true, .protocol = "TCP", .ip = "203.0.113.7", .country = "NL", .org = "Example Org"},
       "TCP   open    203.0.113.7  db  NL · Example Org",
       "opening with label and origin"},
      {{.open = true, .protocol = "UDP", .ip = "203.0.113.7"}, "UDP   open    203.0.113.7",
       "opening without label and origin ends at the address"},
      {{.open = false, .protocol = "TCP", .ip = "203.0.113.7", .bytes_in = 1500, .bytes_out = 200, .duration = 3200,
        .reason = "idle"},
       "TCP   closed  203.0.113.7  1.5 kB in, 200 B out, 3.2s  idle",
       "closing with totals and reason"},
      {{.label = "db", .open = false, .protocol = "TCP", .ip = "::1", .country = "NL"},
       "TCP   closed  ::1  0 B in, 0 B out, 0ms",
       "closing leaves out label and origin"},
      {{.open = true, .protocol = "QUIC", .ip = "a"}, "QUIC  open    a", "four characters need no padding"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_connection_line(c.log), c.want) << c.why;
  EXPECT_EQ(format_connection_origin({.org = "Example Org"}), "Example Org");
  EXPECT_EQ(format_connection_origin({}), std::nullopt);
}

TEST_F(VisitorTest, RequestLines) {
  struct Case {
    RequestLog log;
    const char* want;
    const char* why;
  };
  const Case cases[] = {
      {{.kind = "http", .method = "GET", .path = "/index.html", .status = 200, .duration = 12, .country = "DE",
        .org = "Example Org", .flags = {"vpn"}},
       "GET  200 /index.html 12ms  DE · Example Org · vpn\n", "the example line"},
      {{.kind = "http", .method = "DELETE", .path = "/a", .status = 204, .duration = 3},
       "DELETE 204 /a 3ms\n", "long method printed whole, no visitor part"},
      {{.kind = "ws", .method = "GET", .path = "/socket", .status = 101, .duration = 5000},
       "WS  101 /socket 5000ms\n", "websocket mark in place of the method"},
      {{.kind = "http", .method = "GET", .path = "/\x1b[2Jx\n", .status = 404, .duration = 1, .org = "Evil\rOrg"},
       "GET  404 /\\x1b[2Jx\\n 1ms  Evil\\rOrg\n", "visitor text cannot drive the terminal"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_line(c.log), c.want) << c.why;
}

TEST(RequestLineColorTest, StatusColourByRange) {
  struct Case {
    std::uint16_t status;
    const char* code;
  };
  const Case cases[] = {{101, "31"}, {200, "32"}, {299, "32"}, {301, "36"}, {404, "33"}, {499, "33"}, {500, "31"}};
  style::set_colors_enabled(true);
  for (const auto& c : cases) {
    const std::string line = request_line({.kind = "http", .method = "GET", .path = "/", .status = c.status});
    EXPECT_NE(line.find("\x1b[1;" + std::string(c.code) + "m" + std::to_string(c.status) + "\x1b[0m"),
              std::string::npos)
        << c.status << ": " << line;
  }
  EXPECT_EQ(request_line({.kind = "ws", .method = "GET", .path = "/", .status = 101}).substr(0, 13),
            "\x1b[35mWS \x1b[0m ");
  style::set_colors_enabled(false);
}

// Runs the printer over `script` on a small runtime and returns what it wrote.
void run_printer(std::vector<TunnelEvent> script, ConsoleIo io, tunnel::Shaping shaping = {}) {
  Runtime rt(2);
  auto [tx, rx] = unbounded_channel<TunnelEvent>();
  for (auto& e : script) tx.send(std::move(e));
  tx.reset();
  rt.block_on(print_tunnel_events(std::move(rx), shaping, "127.0.0.1:3000", "https://relay.example", io));
}

using TunnelPrinterTest = NoColors;

TEST_F(TunnelPrinterTest, GoldenRunToAFile) {
  TunnelInfo info{.id = "quiet-fox", .url = "https://quiet-fox.relay.example", .access = "password"};
  TunnelInfo replaced{.id = "bold-owl", .url = "https://bold-owl.relay.example", .persistent = true};
  Captured cap;
  cap.copy_works = false;
  tunnel::Shaping shaping{.latency = std::chrono::milliseconds(100)};
  run_printer(
              {
                  TunnelEvent::Connecting{},
                  TunnelEvent::Online{info},
                  TunnelEvent::Request{{.kind = "http", .method = "GET", .path = "/", .status = 200, .duration = 12,
                                        .country = "DE", .flags = {"tor", "vpn"}}},
                  TunnelEvent::Connection{{.label = "db", .open = true, .protocol = "TCP", .ip = "203.0.113.7"}},
                  TunnelEvent::Access{"only NL"},
                  TunnelEvent::Reconnecting{std::nullopt, 1},
                  TunnelEvent::Reconnecting{"connection refused", 2},
                  TunnelEvent::Reconnected{info},
                  TunnelEvent::Reconnecting{std::nullopt, 1},
                  TunnelEvent::Replaced{replaced},
                  TunnelEvent::Closed{},
                  TunnelEvent::UpdateAvailable{"v0.4.0"},
              },
              cap.io(), shaping);

  std::string qr1;
  for (const auto& l : qr_lines("https://quiet-fox.relay.example")) qr1 += "  " + l + "\n";
  std::string qr2;
  for (const auto& l : qr_lines("https://bold-owl.relay.example")) qr2 += "  " + l + "\n";
  const std::string want = "✓ Tunnel quiet-fox is online\n"
                           "  https://quiet-fox.relay.example  forwards to 127.0.0.1:3000\n"
                           "\n" +
                           qr1 +
                           "  Access: password\n"
                           "  Network: 100 ms latency\n"
                           "Press Ctrl+C to stop.\n"
                           "GET  200 / 12ms  DE · tor · vpn\n"
                           "TCP   open    203.0.113.7  db\n"
                           "Access: only NL\n"
                           "✓ Reconnected, tunnel quiet-fox is back online\n"
                           "! The old tunnel expired, a new one was created\n"
                           "✓ Tunnel bold-owl is online (persistent)\n"
                           "  https://bold-owl.relay.example  forwards to 127.0.0.1:3000\n"
                           "\n" +
                           qr2 +
                           "  Network: 100 ms latency\n"
                           "Press Ctrl+C to stop.\n"
                           "\n"
                           "✓ Tunnel closed\n"
                           "↑ vardune v0.4.0 is available, run vardune update\n";
  EXPECT_EQ(cap.out, want);
  // Standard error is no terminal here: not one spinner byte.
  EXPECT_EQ(cap.err, "");
  // The clipboard was asked for both addresses, in order, even though it refused.
  EXPECT_EQ(cap.copied, (std::vector<std::string>{"https://quiet-fox.relay.example", "https://bold-owl.relay.example"}));
}

TEST_F(TunnelPrinterTest, EndedHasNoBlankLineAndServerTextIsEscaped) {
  Captured cap;
  run_printer({TunnelEvent::Ended{"bye\x1b]0;x\x07"}}, cap.io());
  EXPECT_EQ(cap.out, "✓ Tunnel ended: bye\\x1b]0;x\\x07\n");
}

TEST_F(TunnelPrinterTest, FailureBeforeRegistrationLeavesNothingOnTheTerminal) {
  Captured cap;
  run_printer({TunnelEvent::Connecting{}}, cap.io(true, true));
  EXPECT_EQ(cap.out, "");
  // The spinner was drawn and then erased: the last thing on standard error is the erase.
  ASSERT_NE(cap.err.find("Connecting to server..."), std::string::npos);
  EXPECT_TRUE(cap.err.ends_with("\r\x1b[2K")) << cap.err;
}

TEST_F(TunnelPrinterTest, SpinnerMessagesChangeInPlace) {
  Captured cap;
  run_printer(
              {TunnelEvent::Connecting{}, TunnelEvent::Connecting{}, TunnelEvent::Reconnecting{std::nullopt, 1},
               TunnelEvent::Reconnecting{"refused\n", 8},
               TunnelEvent::Request{{.kind = "http", .method = "GET", .path = "/", .status = 200}}},
              cap.io(true, true));
  // A line printed on the spinner's terminal goes on a row of its own: spinner erased first.
  EXPECT_EQ(cap.out, "GET  200 / 0ms\n");
  EXPECT_NE(cap.err.find("Connecting to server..."), std::string::npos) << cap.err;
  EXPECT_TRUE(cap.err.ends_with("\r\x1b[2K"));
}

TEST(SpinnerTest, OneSpinnerWhoseMessageChanges) {
  Captured cap;
  ConsoleIo io = cap.io(false, true);
  SpinnerSlot slot;
  spinner_start(slot, "Connecting to server...", io);
  Spinner* first = slot.get();
  spinner_reconnecting(slot, 1, std::nullopt, io);
  EXPECT_EQ(slot.get(), first);
  spinner_reconnecting(slot, 8, "timed out", io);
  EXPECT_EQ(reconnecting_message(1, std::nullopt), "Connection lost, reconnecting...");
  EXPECT_EQ(reconnecting_message(8, "timed out"), "Reconnecting in 8s... (timed out)");
  EXPECT_EQ(reconnecting_message(2, "bad\x1b[2J"), "Reconnecting in 2s... (bad\\x1b[2J)");
  // It ticks on its own: wait (bounded) until a later braille frame has been drawn.
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard l(cap.mu);
      if (cap.err.find("⠉ ") != std::string::npos) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  spinner_clear(slot);
  EXPECT_EQ(slot, nullptr);
  std::lock_guard l(cap.mu);
  EXPECT_NE(cap.err.find("⠁ Connecting to server..."), std::string::npos) << cap.err;
  EXPECT_NE(cap.err.find("⠉ "), std::string::npos) << cap.err;
  spinner_clear(slot);  // an empty slot: nothing
}

TEST(SpinnerTest, NothingDrawnWithoutATerminal) {
  Captured cap;
  SpinnerSlot slot;
  spinner_start(slot, "Connecting to server...", cap.io(true, false));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  print_beside(slot, "line\n", cap.io(true, false));
  spinner_clear(slot);
  EXPECT_EQ(cap.err, "");
  EXPECT_EQ(cap.out, "line\n");
}

}  // namespace
}  // namespace vardune::cli

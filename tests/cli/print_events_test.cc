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
  std::vector<std::string> out_writes;
  std::string err;
  std::vector<std::string> copied;
  bool copy_works = true;

  ConsoleIo io(bool out_terminal = false, bool err_terminal = false) {
    return ConsoleIo{
        .out = [this](std::string_view s) { std::lock_guard l(mu); out += s; out_writes.emplace_back(s); },
        .err = [this](std::string_view s) { std::lock_guard l(mu); err += s; },
        .out_is_terminal = out_terminal,
        .err_is_terminal = err_terminal,
        .tick = std::chrono::milliseconds(5),
        .copy = [this](std::string_view s) { std::lock_guard l(mu); copied.emplace_back(s); return copy_works; },
    };
  }
};

using VisitorTest = NoColors;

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
void run_printer(std::vector<TunnelEvent> script, ConsoleIo io, spec::Shaping shaping = {}) {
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
  spec::Shaping shaping{.latency = std::chrono::milliseconds(100)};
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

// Appends `n` request events ("/0", "/1", ...) to `script`; their lines as the printer writes them.
std::string add_requests(std::vector<TunnelEvent>& script, int n) {
  std::string lines;
  for (int i = 0; i < n; ++i) {
    RequestLog log{.kind = "http", .method = "GET", .path = "/" + std::to_string(i), .status = 200};
    lines += request_line(log);
    script.push_back(TunnelEvent::Request{std::move(log)});
  }
  return lines;
}

// A busy tunnel reports every request: lines that are queued together leave in one write, not
// a system call each, and still in their order and beside whatever else is printed.
TEST_F(TunnelPrinterTest, LinesQueuedTogetherLeaveInOneWrite) {
  std::vector<TunnelEvent> script;
  std::string burst = add_requests(script, 50);
  script.push_back(TunnelEvent::Connection{{.label = "db", .open = true, .protocol = "TCP", .ip = "203.0.113.7"}});
  burst += "TCP   open    203.0.113.7  db\n";
  script.push_back(TunnelEvent::Closed{});
  script.push_back(TunnelEvent::Request{{.kind = "http", .method = "GET", .path = "/late", .status = 200}});
  Captured cap;
  run_printer(std::move(script), cap.io());
  EXPECT_EQ(cap.out_writes, (std::vector<std::string>{burst, "\n✓ Tunnel closed\n", "GET  200 /late 0ms\n"}));
}

// A flood that never lets the queue run dry still reaches the terminal in pieces of bounded
// size, in order, instead of one text that grows until the flood ends.
TEST_F(TunnelPrinterTest, AFloodOfLinesLeavesInBoundedWrites) {
  std::vector<TunnelEvent> script;
  std::string all = add_requests(script, 2000);
  Captured cap;
  run_printer(std::move(script), cap.io());
  EXPECT_GT(cap.out_writes.size(), 1u);
  std::string joined;
  for (const auto& w : cap.out_writes) {
    EXPECT_LE(w.size(), 17u * 1024);
    joined += w;
  }
  EXPECT_EQ(joined, all);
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

// `vardune connect` on a terminal, as a user sees it: the real binary with all three standard
// streams on a pseudo-terminal, against the fake relay (or a server that never answers), and
// what the terminal was sent.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/unicode.h"
#include "platform/terminal.h"
#include "support/child_process.h"
#include "support/fake_relay.h"
#include "support/local_service.h"
#include "support/printed_port.h"
#include "support/process_run.h"

// GCC 12 takes the copy of a short string in std::string's move constructor, inlined into these
// tests from operator+, for one that runs past the string's end; it does not. The tests build
// their command lines and expected outputs that way throughout.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"

namespace vardune {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kToken = "device-token-1";
constexpr std::string_view kErase = "\x1b[2K";

/// The row that `at` is on, from its start up to `at`, without the erase sequences: what the
/// terminal shows to the left of `at`.
std::string row_before(const std::string& drawn, std::size_t at) {
  const std::size_t start = drawn.find_last_of("\r\n", at == 0 ? 0 : at - 1);
  std::string row = drawn.substr(start == std::string::npos ? 0 : start + 1, at - (start == std::string::npos ? 0 : start + 1));
  for (std::size_t e = row.find(kErase); e != std::string::npos; e = row.find(kErase)) row.erase(e, kErase.size());
  return row;
}

/// `vardune connect` running on a fresh pseudo-terminal of `columns` columns, in a thread.
class JoinerOnATerminal {
 public:
  JoinerOnATerminal(std::vector<std::string> args, std::string env, int columns) {
    auto pty = platform::PseudoTerminal::open();
    if (!pty) std::abort();
    pty_ = std::move(*pty);
    if (!pty_->resize(columns, 24).ok()) std::abort();
    runner_ = std::thread([this, args = std::move(args), env = std::move(env)] {
      outcome_ = home_.run(VARDUNE_BINARY, args, env, pty_->device(), /*output_on_terminal=*/true);
    });
  }
  ~JoinerOnATerminal() {
    if (runner_.joinable()) {
      (void)pty_->type("\x03");
      runner_.join();
    }
  }
  platform::PseudoTerminal& terminal() { return *pty_; }
  /// Ctrl+C on the terminal, then the exit status.
  int interrupt() {
    (void)pty_->type("\x03");
    runner_.join();
    return outcome_.status;
  }

 private:
  testing::ScratchHome home_{"joiner"};
  std::unique_ptr<platform::PseudoTerminal> pty_;
  testing::ProcessOutcome outcome_;
  std::thread runner_;
};

// The share's port is taken on this machine, so the joiner asks for another one while its
// "Connecting" spinner is shown: the spinner must leave the terminal to the question.
TEST(ConnectTerminalTest, PortQuestionIsNotDrawnOverByTheSpinner) {
  fake::FakeRelay relay{{.token = std::string(kToken)}};
  testing::LocalService echo(testing::LocalService::Kind::kEcho);
  testing::ScratchHome owner_home("owner");
  fake::Child owner(VARDUNE_BINARY, owner_home.dir(), {"tcp", std::to_string(echo.port()), "--plain"},
                    {"VARDUNE_SERVER=" + relay.url(), std::string("VARDUNE_TOKEN=") + kToken});
  auto tunnel = relay.wait_for_tunnel();
  ASSERT_TRUE(tunnel) << owner.err();

  // The joined port is the echo service's own port, which the echo service holds.
  JoinerOnATerminal joiner({"connect", tunnel->connect_url}, "VARDUNE_SERVER=" + testing::shell_quoted(relay.url()),
                           100);
  platform::PseudoTerminal& terminal = joiner.terminal();
  const std::string asked = terminal.read_until("Local port to use instead", 20s);
  ASSERT_NE(asked.find("Local port to use instead"), std::string::npos) << asked;
  const std::string warning = "! Port " + std::to_string(echo.port()) + " is already in use";
  const std::size_t at = asked.find(warning);
  ASSERT_NE(at, std::string::npos) << asked;
  EXPECT_EQ(row_before(asked, at), "") << "the warning shares its row with: " << row_before(asked, at);
  EXPECT_EQ(row_before(asked, asked.size() - std::string_view("Local port to use instead").size()), "")
      << "the question shares its row";

  // While the question waits, nothing is drawn over it (the spinner would redraw every 100 ms).
  const std::string waiting = terminal.read_until("\x01", 500ms);
  EXPECT_EQ(waiting.find("Connecting to server"), std::string::npos) << waiting;

  // Port 0: any port the system gives, which the joiner then names.
  ASSERT_TRUE(terminal.type("0").ok());
  const std::string typed = terminal.read_until("]: 0", 20s);
  EXPECT_NE(typed.find("]: 0"), std::string::npos) << "what the user types is shown: " << typed;
  ASSERT_TRUE(terminal.type("\r").ok());
  const std::string forwarding = terminal.read_until("Press Ctrl+C to stop.", 20s);
  const auto chosen = testing::printed_port(forwarding, "Forwarding 127.0.0.1:");
  ASSERT_TRUE(chosen) << forwarding;
  EXPECT_NE(*chosen, echo.port()) << forwarding;

  EXPECT_EQ(joiner.interrupt(), 0);
  owner.interrupt();
  EXPECT_EQ(owner.wait(), 0);
}

// A server that takes the connection and never answers keeps the spinner up; on a narrow
// terminal its line must still fit one row, or every redraw leaves a wrapped copy behind.
TEST(ConnectTerminalTest, SpinnerLineFitsANarrowTerminal) {
  asio::io_context io;
  tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});  // accepted by the system, never answered
  const std::string link = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) +
                           "/@vardune/connect/web-abcdefghijklmnopqrstuvwxyz";
  constexpr int kColumns = 16;
  JoinerOnATerminal joiner({"connect", link}, "", kColumns);
  // The spinner's lines drawn whole so far: each after an erase of its row, up to the return
  // that starts the next.
  auto lines_drawn = [](const std::string& drawn) {
    std::vector<std::string> lines;
    for (std::size_t at = drawn.find(kErase); at != std::string::npos; at = drawn.find(kErase, at + 1)) {
      const std::size_t end = drawn.find_first_of("\r\n", at);
      if (end == std::string::npos) break;
      std::string line = drawn.substr(at + kErase.size(), end - at - kErase.size());
      if (!line.empty()) lines.push_back(std::move(line));
    }
    return lines;
  };
  std::string drawn = joiner.terminal().read_until("Connecting", 20s);
  // A few redraws, however long a busy machine takes for them (one every 100 ms when idle).
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       lines_drawn(drawn).size() < 2 && std::chrono::steady_clock::now() < until;) {
    drawn += joiner.terminal().read_until("\x01", 100ms);
  }
  const std::vector<std::string> lines = lines_drawn(drawn);
  for (const std::string& line : lines) {
    EXPECT_LT(unicode::display_width(line), static_cast<std::size_t>(kColumns)) << "\"" << line << "\"";
  }
  EXPECT_GE(lines.size(), 2u) << drawn;
  EXPECT_EQ(joiner.interrupt(), 0);
}

}  // namespace
}  // namespace vardune

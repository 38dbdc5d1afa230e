// The prompts as a user meets them: drawn on a pseudo-terminal, answered with typed keys.
#include "cli/prompt.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "base/style.h"

namespace vardune::cli {
namespace {

using namespace std::chrono_literals;

// Bounds every wait on the screen and on an answer, so a broken prompt fails the test rather than
// blocking it.
constexpr auto kLimit = 10s;

// Each prompt reads keys from a pseudo-terminal through open_console, while notices outside the
// prompt go through print into printed_. stdout_is_terminal starts true so the port prompt asks.
class PromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    style::set_colors_enabled(false);
#ifdef _WIN32
    GTEST_SKIP() << "types on a pseudo-terminal, which wine does not give";
#endif
    auto pty = platform::PseudoTerminal::open();
    ASSERT_TRUE(pty.ok()) << pty.error().to_string();
    pty_ = std::move(*pty);
    // The prompt runs on a std::async thread, so print locks the same mutex that printed() takes.
    io_.print = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      printed_ += line;
    };
    io_.stdout_is_terminal = true;
    io_.open_console = [this] { return platform::open_console_device(pty_->device()); };
  }

  std::string printed() {
    std::lock_guard lock(mu_);
    return printed_;
  }

  // Waits until the prompt shows `text`, so that keys are never typed before it reads them.
  void expect_drawn(const std::string& text) {
    std::string seen = pty_->read_until(text, kLimit);
    ASSERT_NE(seen.find(text), std::string::npos) << "screen so far: " << seen;
  }

  void type(const std::string& keys) { ASSERT_TRUE(pty_->type(keys).ok()); }

  // The prompt's answer; a prompt still waiting after the limit is interrupted so that a
  // failing test ends instead of hanging.
  template <class T>
  T settle(std::future<T>& answer) {
    // On timeout, Ctrl+C is typed; as CtrlCAtAPromptEndsItWithAnError shows, this ends the prompt
    // with an error, so get() returns.
    if (answer.wait_for(kLimit) == std::future_status::timeout) {
      ADD_FAILURE() << "the prompt is still waiting";
      (void)pty_->type("\x03");
    }
    return answer.get();
  }

  std::unique_ptr<platform::PseudoTerminal> pty_;
  PromptIo io_;
  std::mutex mu_;
  std::string printed_;
};

TEST_F(PromptTest, PortPromptOffersTheNextPortAndRefusesNonNumbers) {
  // Port 4000 is taken, so 4001 is offered as the default. "abc" fails to parse, and 70000 exceeds
  // 16 bits. After each error the question is drawn again, and Enter on an empty line takes the
  // default.
  auto answer = std::async(std::launch::async, [this] { return ask_port_instead(4000, false, io_); });
  expect_drawn("Local port to use instead [4001]: ");

  type("abc\r");
  expect_drawn("error: invalid digit found in string");
  expect_drawn("Local port to use instead [4001]: ");

  type("70000\r");
  expect_drawn("error: number too large to fit in target type");
  expect_drawn("Local port to use instead [4001]: ");

  type("\r");
  expect_drawn("Local port to use instead: 4001");
  Result<std::uint16_t> port = settle(answer);
  ASSERT_TRUE(port.ok()) << port.error().to_string();
  EXPECT_EQ(*port, 4001);
  // The in-use notice goes through print once, not once per attempt.
  EXPECT_EQ(printed(), "! Port 4000 is already in use\n");
}

TEST_F(PromptTest, PortPromptTakesATypedPortWithBackspace) {
  auto answer = std::async(std::launch::async, [this] { return ask_port_instead(65535, false, io_); });
  expect_drawn("[0]: ");  // the default wraps around in 16 bits
  // Backspace removes the trailing 1, leaving "+8080", and the leading plus is accepted.
  type("+80801\x7f\r");
  Result<std::uint16_t> port = settle(answer);
  ASSERT_TRUE(port.ok()) << port.error().to_string();
  EXPECT_EQ(*port, 8080);
}

// open_console fails and records the call. Neither case may reach it: both return the --port error
// right after the notice.
TEST_F(PromptTest, NoQuestionWhenThePortWasNamedOrOutputIsRedirected) {
  bool opened = false;
  io_.open_console = [&]() -> Result<std::unique_ptr<platform::Console>> {
    opened = true;
    return Error("IO error: not a terminal");
  };
  const struct {
    bool explicit_port;
    bool stdout_is_terminal;
    const char* reason;
  } cases[] = {
      {true, true, "the user named the port with --port"},
      {false, false, "standard output is redirected"},
  };
  for (const auto& c : cases) {
    printed_.clear();
    io_.stdout_is_terminal = c.stdout_is_terminal;
    Result<std::uint16_t> port = ask_port_instead(8080, c.explicit_port, io_);
    ASSERT_FALSE(port.ok()) << c.reason;
    EXPECT_EQ(port.error().to_string(), "Choose another port with --port") << c.reason;
    EXPECT_EQ(printed(), "! Port 8080 is already in use\n") << c.reason;
  }
  EXPECT_FALSE(opened);
}

// The list starts on "Keep current server". "q" and Esc leave the choice open, and Enter takes the
// highlighted first entry, returning the current URL.
TEST_F(PromptTest, KeepTheCurrentServer) {
  auto answer = std::async(std::launch::async, [this] { return choose_server_url("https://relay.one", io_); });
  expect_drawn("  Enter a new server URL");
  type("q\x1b");  // neither leaves the choice
  type("\r");
  expect_drawn("Server URL: Keep current server");
  Result<std::string> url = settle(answer);
  ASSERT_TRUE(url.ok()) << url.error().to_string();
  EXPECT_EQ(*url, "https://relay.one");
  EXPECT_EQ(printed(), "Current server: https://relay.one\n");
}

TEST_F(PromptTest, EnterANewServerAsksAgainOnEmpty) {
  auto answer = std::async(std::launch::async, [this] { return choose_server_url("https://relay.one", io_); });
  expect_drawn("  Enter a new server URL");
  // The down-arrow sequence moves to the second entry before Enter.
  type("\x1b[B\r");
  expect_drawn("Server URL: Enter a new server URL");
  expect_drawn("Server URL: ");
  type("\r");  // empty: the same question again
  type(" relay.two/ \r");
  Result<std::string> url = settle(answer);
  ASSERT_TRUE(url.ok()) << url.error().to_string();
  EXPECT_EQ(*url, " relay.two/ ");  // as typed: the login normalises it
}

// With no current server, there is no list: the URL is typed at once, and nothing is printed.
TEST_F(PromptTest, FirstServerIsTyped) {
  auto answer = std::async(std::launch::async, [this] { return choose_server_url(std::nullopt, io_); });
  expect_drawn("Server URL (e.g. ");
  type("relay.example\r");
  Result<std::string> url = settle(answer);
  ASSERT_TRUE(url.ok()) << url.error().to_string();
  EXPECT_EQ(*url, "relay.example");
  EXPECT_EQ(printed(), "");
}

TEST_F(PromptTest, CtrlCAtAPromptEndsItWithAnError) {
  auto answer = std::async(std::launch::async, [this] { return choose_server_url(std::nullopt, io_); });
  expect_drawn("Server URL (e.g. ");
  type("\x03");
  Result<std::string> url = settle(answer);
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().to_string(), "IO error: interrupted");
}

// /dev/null opens as a device but is no terminal, so console setup fails.
TEST(PromptConsoleTest, NoTerminalIsAnIoError) {
#ifdef _WIN32
  GTEST_SKIP() << "opens a terminal device by its path, which Windows does not have";
#endif
  auto console = platform::open_console_device("/dev/null");
  ASSERT_FALSE(console.ok());
  EXPECT_EQ(console.error().to_string(), "IO error: not a terminal");
}

}  // namespace
}  // namespace vardune::cli

// `vardune login` and `vardune logout`: the real binary against the fake server API for the key
// and invite ways, and the browser way's printer fed by a real device login.
#include <gtest/gtest.h>


#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "base/runtime.h"
#include "base/style.h"
#include "base/task.h"
#include "cli/login.h"
#include "platform/terminal.h"
#include "support/closed_port.h"
#include "support/fake_api.h"
#include "support/process_run.h"
#include "support/settings_home.h"
#include "support/test_env.h"
#include "support/tls_cert.h"

namespace vardune::cli {
namespace {

namespace fs = std::filesystem;
using testing::ApiReply;
using testing::FakeApi;

using testing::ProcessOutcome;
using testing::read_all;
using testing::ScratchHome;
using Outcome = ProcessOutcome;

// Environment assignments are passed to the run as shell text, so their values are shell-quoted.
std::string quoted(const std::string& text) { return testing::shell_quoted(text); }

// Runs the real binary in a scratch home with its own settings file, against a fake server API
// that records the requests it receives.
class LoginProcessTest : public ::testing::Test {
 protected:
  fs::path config_file() const { return home_.config_file(); }

  /// `terminal`: a pseudo-terminal that becomes the program's controlling terminal, standard
  /// input and standard error (standard output still goes to a file).
  Outcome run(const std::vector<std::string>& args, const std::string& env = "", const std::string& terminal = "") {
    return home_.run(VARDUNE_BINARY, args, env, terminal);
  }

  FakeApi api_;
  ScratchHome home_{"login"};
  // dir_ refers into home_, so it must stay declared after home_ for home_ to be built first.
  const fs::path& dir_ = home_.dir();
};

// The success lines after a key or invite login; the name "ada" and the domain come from the fake
// server's account and server info.
constexpr std::string_view kLinkedLines =
    "✓ Linked to Test relay as ada\n"
    "  Tunnels will be created under tunnels.test\n";

TEST_F(LoginProcessTest, KeyLinksAndStoresTheNormalisedServer) {
  api_.serve_account("KEY");
  // The server is passed with a trailing "//" and must be stored without it; the whole settings
  // file is compared, including field order and indentation.
  Outcome r = run({"login", "--token", "KEY", "--server", api_.url() + "//"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kLinkedLines);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_all(config_file()), "{\n  \"server_url\": \"" + api_.url() +
                                         "\",\n  \"device_token\": \"KEY\",\n  \"accept_invalid_certs\": false,\n"
                                         "  \"update_checked_at\": 0,\n  \"update_latest\": null\n}");
#ifndef _WIN32
  // Windows keeps the settings private through the folder's access list, not through modes.
  EXPECT_EQ(fs::status(config_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(LoginProcessTest, RefusedKeyLeavesTheFileByteIdentical) {
  api_.serve_account("KEY");
  ASSERT_EQ(run({"login", "--token", "KEY", "--server", api_.url()}).status, 0);
  const std::string before = read_all(config_file());

  // A refused token exits with 1, prints nothing on standard output, and leaves the earlier
  // settings untouched to the byte.
  Outcome r = run({"login", "--token", "OTHER", "--server", api_.url()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "✗ The server did not accept that token\n");
  EXPECT_EQ(read_all(config_file()), before);
}

TEST_F(LoginProcessTest, KeyWithControlCharactersSendsNothing) {
  // CR LF in the token would start a new HTTP header line. The request builder refuses it, so no
  // request is sent, no settings file is written, and the error does not echo the token.
  Outcome r = run({"login", "--token", "KEY\r\nX-Injected: 1", "--server", api_.url()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("✗ builder error: ")) << r.err;
  EXPECT_EQ(r.err.find("X-Injected"), std::string::npos) << "the key is never shown";
  EXPECT_TRUE(api_.requests().empty());
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(LoginProcessTest, WhereTheKeyGoes) {
  api_.serve_account("KEY");
  // With no --server and no VARDUNE_SERVER there is nowhere to send the key, so no request is
  // made.
  Outcome r = run({"login", "--token", "KEY"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "✗ Pass --server <url> along with the key\n");
  EXPECT_TRUE(api_.requests().empty());

  // VARDUNE_SERVER serves when --server is absent; a link next to the key is not looked at.
  r = run({"login", "--token", "KEY", "not-a-link"}, "VARDUNE_SERVER=" + quoted(api_.url()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kLinkedLines);

  // --server wins over VARDUNE_SERVER.
  r = run({"login", "--token", "KEY", "--server", api_.url()}, "VARDUNE_SERVER=http://127.0.0.1:1");
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(LoginProcessTest, InviteLinks) {
  // /whoami answers only for the bearer token INV and names a guest, which gives "bob (guest of
  // ada)"; a trailing slash on the invite link is accepted.
  api_.on("/info", ApiReply{200, std::string(testing::kTestServerInfo)});
  api_.on("/whoami", ApiReply{200, R"({"username":"ada","guest":"bob"})", "Bearer INV"});
  Outcome r = run({"login", api_.url() + "/@vardune/invite/INV/"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Linked to Test relay as bob (guest of ada)\n  Tunnels will be created under tunnels.test\n");

  // A connect link is refused by its path, before any account is looked up.
  r = run({"login", api_.url() + "/@vardune/connect/SHARECODE"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "✗ That is not an invite link. Run `vardune login` without arguments to link with your account\n");

  // EXPIRED is not the token the /whoami reply is bound to, and the command reports the link as no
  // longer valid.
  r = run({"login", api_.url() + "/@vardune/invite/EXPIRED"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "✗ That invite link is not valid any more\n  Ask for a new invite link\n");
}

// The server URL as a scheme link carries it.
std::string encoded(const std::string& url) {
  std::string out;
  for (char c : url) {
    if (c == ':') {
      out += "%3A";
    } else if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  return out;
}

// An invite link whose server cannot be used is not called spent: the command says what a key
// for the same server would get, and stores nothing.
TEST_F(LoginProcessTest, AnInviteLinkThatCannotReachItsServerSaysWhy) {
  // One server has nothing listening on its port; the other speaks TLS with a self-signed
  // certificate that the binary does not trust.
  testing::ClosedPort closed;
  auto cert = fake::make_self_signed_cert();
  ASSERT_TRUE(cert.ok()) << cert.error().to_string();
  FakeApi untrusted({.cert_pem = cert->cert_pem, .key_pem = cert->key_pem});
  untrusted.serve_account("INV");
  const struct {
    std::string server;
    const char* why;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed.port()), "nothing listens"},
      {untrusted.url(), "a certificate this machine does not trust"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The key way's error for the same server is the reference: both link forms must give the same
    // error, with timings blanked, and must not call the invite spent.
    Outcome key = run({"login", "--token", "INV", "--server", c.server});
    ASSERT_EQ(key.status, 1) << key.out;
    for (const std::string& link : {c.server + "/@vardune/invite/INV",
                                    "vardune://invite/INV?server=" + encoded(c.server)}) {
      Outcome r = run({"login", link});
      EXPECT_EQ(r.status, 1) << link;
      EXPECT_EQ(r.out, "") << link;
      // The HTTP client says how long its connection attempt took, which differs between runs.
      const auto untimed = [](const std::string& text) {
        return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after N ms");
      };
      EXPECT_EQ(untimed(r.err), untimed(key.err)) << link;
      EXPECT_EQ(r.err.find("not valid any more"), std::string::npos) << link;
    }
    EXPECT_FALSE(fs::exists(config_file())) << "nothing is stored";
  }
  // The untrusted server saw no request, so the TLS handshake failed before any HTTP was sent.
  EXPECT_TRUE(untrusted.requests().empty()) << "a request crossed a refused handshake";
}

// A user name before "@" makes a link look like one server while it reaches another: such a link
// is refused before anything is sent.
TEST_F(LoginProcessTest, InviteLinksWithAUserNameInTheServerSendNothing) {
  api_.on("/info", ApiReply{200, std::string(testing::kTestServerInfo)});
  api_.on("/whoami", ApiReply{200, R"({"username":"ada"})", "Bearer INV"});
  const std::string host = api_.url().substr(api_.url().find("://") + 3);
  const std::string disguise = "relay.example.com-login-secure-account-verify";
  const struct {
    std::string link;
    const char* why;
  } cases[] = {
      {"http://" + disguise + "@" + host + "/@vardune/invite/INV", "web link"},
      {"vardune://invite/INV?server=http%3A%2F%2F" + disguise + "%40" + host, "scheme link, the @ encoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Outcome r = run({"login", c.link});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, "✗ The server in that link carries a user name before \"@\": it would connect to " + host +
                         ". No vardune server needs one, so the link is refused\n");
    EXPECT_TRUE(api_.requests().empty()) << "the link reached the server it hides";
    EXPECT_FALSE(fs::exists(config_file())) << "nothing is stored";
  }
}

// --server names the server of a browser login as well: no question is asked (there is no
// terminal here to ask on) and the server in the settings is not offered.
TEST_F(LoginProcessTest, BrowserLoginTakesTheServerFromTheCommandLine) {
  fs::create_directories(dir_ / "config" / "vardune");
  // The settings name an unreachable server, so success shows that --server, not the stored
  // server, was used.
  std::ofstream(config_file()) << R"({"server_url":"http://127.0.0.1:1"})";
  api_.on("/info", ApiReply{200, std::string(testing::kTestServerInfo)});
  api_.on("/auth/device/create", ApiReply{200, R"({"code":"WXYZ-1234","pollToken":"p","handoffUrl":"http://approve.test/x"})"});
  api_.on("/auth/device/poll", ApiReply{200, R"({"status":"authorized","token":"dev"})"});
  api_.on("/whoami", ApiReply{200, R"({"username":"ada"})", "Bearer dev"});
  // A browser that opens nothing (whether one opened is no matter here).
  fs::create_directories(dir_ / "bin");
  // A failing xdg-open placed first on PATH keeps the test from opening a real browser.
  std::ofstream(dir_ / "bin" / "xdg-open") << "#!/bin/sh\nexit 1\n";
  fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);

  Outcome r = run({"login", "--server", api_.url() + "/"}, "PATH=" + quoted((dir_ / "bin").string() + ":/usr/bin:/bin"));
  EXPECT_EQ(r.status, 0) << r.err;
  // The "Opened in your browser." line is removed if present, so the check holds whether or not an
  // opener succeeded.
  if (const auto opened = r.out.find("  Opened in your browser.\n"); opened != std::string::npos) {
    r.out.erase(opened, std::string_view("  Opened in your browser.\n").size());
  }
  EXPECT_EQ(r.out, "\n"
                   "  Approve this device at http://approve.test/x\n"
                   "  Code: WXYZ-1234\n"
                   "\n"
                   "✓ This device is linked to " + api_.url() + " (Test relay 1.2.3)\n"
                   "  Tunnels will be created under tunnels.test\n");
  EXPECT_EQ(r.err, "");
  const std::string stored = read_all(config_file());
  EXPECT_NE(stored.find("\"server_url\": \"" + api_.url() + "\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"device_token\": \"dev\""), std::string::npos) << stored;
}

// What is typed at the browser login's question is taken in like a --server: a server with a
// user name is refused there too, before anything is sent.
TEST_F(LoginProcessTest, AServerTypedAtThePromptWithAUserNameSendsNothing) {
#ifdef _WIN32
  GTEST_SKIP() << "types on a pseudo-terminal, which wine does not give";
#endif
  const std::string host = api_.url().substr(api_.url().find("://") + 3);
  const struct {
    std::string typed;
    std::string refusal;
  } cases[] = {
      {"http://relay.example.com-login-secure@" + host,
       "✗ That URL carries a user name before \"@\": it would connect to " + host +
           ". No vardune server needs one, so the URL is refused"},
      {"FTP://" + host, "✗ That URL begins with \"FTP://\": a vardune server is reached over https:// or http://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // A fresh pseudo-terminal per case. The run goes on a second thread because it blocks until
    // the binary exits, while this thread plays the user.
    auto pty = platform::PseudoTerminal::open();
    ASSERT_TRUE(pty.ok()) << pty.error().to_string();
    Outcome r{};
    std::atomic<bool> done{false};
    std::thread user([&] {
      r = run({"login"}, "", (*pty)->device());
      done = true;
    });
    // The reply is typed only after the prompt appears, with a 20 s limit; "\r" is the Enter key
    // on a terminal.
    const std::string asked = (*pty)->read_until("Server URL", std::chrono::seconds(20));
    ASSERT_TRUE((*pty)->type(c.typed + "\r").ok());
    std::string drawn;
    while (!done) drawn += (*pty)->read_until("\x01", std::chrono::milliseconds(50));
    user.join();
    EXPECT_NE(asked.find("Server URL"), std::string::npos) << asked;

    EXPECT_EQ(r.status, 1) << drawn;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(drawn.find(c.refusal), std::string::npos) << drawn;
  }
  // Checked after both cases: neither typed server was ever contacted.
  EXPECT_TRUE(api_.requests().empty()) << "the typed server was contacted";
  EXPECT_FALSE(fs::exists(config_file())) << "nothing is stored";
}

TEST_F(LoginProcessTest, LogoutTwice) {
  api_.serve_account("KEY");
  ASSERT_EQ(run({"login", "--token", "KEY", "--server", api_.url()}).status, 0);
  // Logout removes only the token. A second logout still succeeds and says the device is not
  // linked, and the server URL stays in the settings.
  Outcome r = run({"logout"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Token removed from this device\n  Revoke it on the server too, on the Devices settings page.\n");
  r = run({"logout"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "This device is not linked.\n");
  EXPECT_NE(read_all(config_file()).find("\"server_url\": \"" + api_.url() + "\""), std::string::npos)
      << "the server stays";
}

// --- the browser way --------------------------------------------------------------------------

// The whole command as a user meets it: the server question on the terminal, the browser
// opened, the lines in order. The binary polls every 2 s, so this test takes about 4 s.
TEST_F(LoginProcessTest, BrowserLoginApprovedOnTheSecondPoll) {
  fs::create_directories(dir_ / "config" / "vardune");
  // The settings already name the fake server, so the prompt offers to keep it, and an empty reply
  // keeps it.
  std::ofstream(config_file()) << R"({"server_url":")" << api_.url() << R"("})";
  api_.on("/info", ApiReply{200, std::string(testing::kTestServerInfo)});
  api_.on("/auth/device/create", ApiReply{200, R"({"code":"WXYZ-1234","pollToken":"p","handoffUrl":"http://approve.test/x"})"});
  // Poll replies are given in order, pending then authorized, so approval comes on the second
  // poll.
  api_.on("/auth/device/poll", {ApiReply{200, R"({"status":"pending"})"},
                                ApiReply{200, R"({"status":"authorized","token":"dev"})"}});
  api_.on("/whoami", ApiReply{200, R"({"username":"ada"})", "Bearer dev"});
  // A browser that notes what it was asked to open.
  fs::create_directories(dir_ / "bin");
  // The stub opener appends its argument to the file "opened", so the exact URL handed to the
  // browser can be checked.
  std::ofstream(dir_ / "bin" / "xdg-open") << "#!/bin/sh\necho \"$1\" >> '" << (dir_ / "opened").string() << "'\n";
  fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);

#ifdef _WIN32
  GTEST_SKIP() << "types on a pseudo-terminal, which wine does not give";
#endif
  auto pty = platform::PseudoTerminal::open();
  ASSERT_TRUE(pty.ok()) << pty.error().to_string();
  Outcome r{};
  std::atomic<bool> done{false};
  std::thread user([&] {
    r = run({"login"}, "PATH=" + quoted((dir_ / "bin").string() + ":/usr/bin:/bin"), (*pty)->device());
    done = true;
  });
  const std::string seen = (*pty)->read_until("Enter a new server URL", std::chrono::seconds(20));
  ASSERT_TRUE((*pty)->type("\r").ok());
  std::string drawn;
  while (!done) drawn += (*pty)->read_until("\x01", std::chrono::milliseconds(50));
  user.join();
  EXPECT_NE(seen.find("Keep current server"), std::string::npos) << seen;

  EXPECT_EQ(r.status, 0) << drawn;
  // Standard output goes to a file while the prompt is drawn on the terminal, so only "Current
  // server" and the lines after it appear here.
  EXPECT_EQ(r.out, "Current server: " + api_.url() + "\n"
                   "\n"
                   "  Approve this device at http://approve.test/x\n"
                   "  Code: WXYZ-1234\n"
                   "  Opened in your browser.\n"
                   "\n"
                   "✓ This device is linked to " + api_.url() + " (Test relay 1.2.3)\n"
                   "  Tunnels will be created under tunnels.test\n");
  EXPECT_EQ(read_all(dir_ / "opened"), "http://approve.test/x\n");
  EXPECT_EQ(api_.requests("/auth/device/poll").size(), 2u);
  EXPECT_NE(read_all(config_file()).find("\"device_token\": \"dev\""), std::string::npos);
}

// Runs the device login in-process, with the link printer reading its events over a channel. The
// printer's effects are recorded as text lines instead of being shown.
class BrowserLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    style::set_colors_enabled(false);
    api_.on("/info", ApiReply{200, std::string(testing::kTestServerInfo)});
    api_.on("/auth/device/create", ApiReply{200, R"({"code":"WXYZ-1234","pollToken":"p","handoffUrl":"http://approve.test/x"})"});
    api_.on("/auth/device/poll", {ApiReply{200, R"({"status":"pending"})"},
                                  ApiReply{200, R"({"status":"authorized","token":"dev"})"}});
    api_.on("/whoami", ApiReply{200, R"({"username":"ada"})", "Bearer dev"});
  }
  /// Runs the login and its printer as the command does; returns the printer's record.
  std::vector<std::string> login(bool browser_works, Status* result) {
    // The record is shared so that every copy of the IO lambdas, including those held by the
    // printer task, appends to the same vector.
    auto lines = std::make_shared<std::vector<std::string>>();
    LinkPrinterIo io{
        .print = [lines](const std::string& text) { lines->push_back(text); },
        .open_browser = [lines, browser_works](const std::string& url) -> Status {
          lines->push_back("<browser " + url + ">");
          if (!browser_works) return Error("no browser");
          return {};
        },
        .start_spinner = [lines](const std::string& message) { lines->push_back("<spinner " + message + ">"); },
        .stop_spinner = [lines] { lines->push_back("<spinner cleared>"); },
    };
    *result = runtime_.block_on([&]() -> boost::asio::awaitable<Status> {
      auto [events, received] = unbounded_channel<auth::LoginEvent>();
      auto [stop_tx, stop] = signals::stop_signal();
      Task printer = spawn(co_await boost::asio::this_coro::executor, print_link_events(std::move(received), io));
      // The last argument shortens the wait between polls to 10 ms, so this test does not take the
      // binary's seconds.
      Status status = co_await auth::device_login(api_.url(), false, std::move(events), std::move(stop),
                                                  std::chrono::milliseconds(10));
      co_await printer.join();
      co_return status;
    }());
    return *lines;
  }

  testing::SettingsHome home_;
  FakeApi api_;
  Runtime runtime_{2};
};

TEST_F(BrowserLoginTest, ApprovedOnTheSecondPoll) {
  Status result;
  const auto lines = login(true, &result);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  // The spinner starts only after the approval lines are shown and is cleared before the success
  // lines.
  const std::vector<std::string> expected = {
      "\n",
      "  Approve this device at http://approve.test/x\n",
      "  Code: WXYZ-1234\n",
      "<browser http://approve.test/x>",
      "  Opened in your browser.\n",
      "\n",
      "<spinner Waiting for approval...>",
      "<spinner cleared>",
      "✓ This device is linked to " + api_.url() + " (Test relay 1.2.3)\n",
      "  Tunnels will be created under tunnels.test\n",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(api_.requests("/auth/device/poll").size(), 2u);
}

TEST_F(BrowserLoginTest, NoBrowserAndAnExpiredCode) {
  // A denied poll ends the login with an error. The spinner is still cleared, no success lines
  // follow, and the failed browser call leaves no "Opened" line.
  api_.on("/auth/device/poll", ApiReply{200, R"({"status":"denied"})"});
  Status result;
  const auto lines = login(false, &result);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "The code expired or was denied. Run `vardune login` again");
  const std::vector<std::string> expected = {
      "\n",
      "  Approve this device at http://approve.test/x\n",
      "  Code: WXYZ-1234\n",
      "<browser http://approve.test/x>",
      "\n",
      "<spinner Waiting for approval...>",
      "<spinner cleared>",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace vardune::cli

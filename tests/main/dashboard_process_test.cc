// The full-screen dashboard as a user meets it: the real `vardune` binary in a tmux pane of
// 120x40 against the fake relay, with a local web service behind the tunnel and visitors on
// the relay's public side, all on loopback. Each test has a tmux server of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "serve/loopback.h"
#include "support/fake_relay.h"
#include "support/process_run.h"
#include "support/local_service.h"
#include "support/temp_dir.h"

namespace vardune {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kToken = "device-token-1";

using testing::read_all;

std::optional<fs::path> find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Runs a program from an argument vector and returns its standard output, collected in the
// file `out` rather than a pipe: a tmux server started by the call inherits the client's
// standard output and would hold a pipe open for its whole life.
std::string run(const std::vector<std::string>& args, const fs::path& out) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(file, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::waitpid(pid, nullptr, 0);
  return read_all(out);
}

// One visitor request through the relay's public side; returns the whole answer.
std::string visit(std::uint16_t port, const std::string& method, const std::string& path) {
  return testing::exchange(port, method + " " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
}

class DashboardProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmux_ = find_in_path("tmux");
    if (!tmux_) GTEST_SKIP() << "tmux is not installed";
    fs::create_directories(dir_ / ".config");
    // Sockets inside the test's folder: private, and gone with it (tmux leaves them behind).
    socket_base_ = (dir_ / "tmux").string();
  }
  void TearDown() override {
    if (started_) tmux({"kill-server"});
  }

  std::string tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {tmux_->string(), "-S", socket_, "-f", "/dev/null"});
    return run(args, dir_ / "tmux.out");
  }

  // Starts `vardune <args>` in a fresh 120x40 pane with a settings folder of its own; the pane
  // records the terminal's mode before and after the run and the exit status, then stays.
  void start(const std::vector<std::string>& args, const std::string& token, const std::string& term = "",
             const std::vector<std::string>& extra_env = {}) {
    // A server of its own per run: a killed one can still hold its socket for a moment.
    if (started_) tmux({"kill-server"});
    socket_ = socket_base_ + "-" + std::to_string(++runs_);
    std::error_code ignored;
    fs::remove(dir_ / "after", ignored);
    // The shell outlives a Ctrl+C meant for the program (a trap with a command is not inherited).
    std::string command = "trap : INT; ulimit -c 0; stty -a > before; '" + std::string(VARDUNE_BINARY) + "'";
    for (const auto& a : args) command += " '" + a + "'";
    command += "; echo \"exit status $?\"; stty -a > after.part; mv after.part after; exec sleep 600";
    std::ofstream(dir_ / "run.sh") << command << "\n";
    std::vector<std::string> env = {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "VARDUNE_SERVER",
                                    "-u", "VARDUNE_TOKEN", "-u", "NO_COLOR", "-u", "COLORTERM",
                                    // No locale named: box and braille characters must come out right anyway.
                                    "-u", "LANG", "-u", "LC_ALL", "-u", "LC_CTYPE"};
    for (const std::string& e : {"HOME=" + dir_.string(), "XDG_CONFIG_HOME=" + (dir_ / ".config").string(),
                                 "VARDUNE_SERVER=" + relay_.url(), "VARDUNE_TOKEN=" + token,
                                 // The program's own handler of a crash, which gives the terminal
                                 // back, runs in an AddressSanitizer build too.
                                 std::string("ASAN_OPTIONS=handle_segv=0")})
      env.push_back(e);
    if (!term.empty()) env.push_back("TERM=" + term);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    env.insert(env.end(), {"/bin/sh", (dir_ / "run.sh").string()});
    std::string shell;
    for (const auto& e : env) shell += "'" + e + "' ";
    tmux({"new-session", "-d", "-x", "120", "-y", "40", "-s", "dash", "-c", dir_.string(), shell});
    started_ = true;
  }

  // The terminal's mode as the pane recorded it after the run (the file appears whole).
  std::string mode_after() const {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(dir_ / "after") && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return read_all(dir_ / "after");
  }

  std::string screen() const { return tmux({"capture-pane", "-p", "-t", "dash"}); }
  /// The screen with its colours and attributes as escape sequences.
  std::string styled_screen() const { return tmux({"capture-pane", "-p", "-e", "-t", "dash"}); }

  // Waits until the screen satisfies `pred`; returns the last screen seen either way.
  std::string wait_for_screen(const std::function<bool(const std::string&)>& pred,
                              std::chrono::milliseconds limit = 60s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string last = screen();
    while (!pred(last) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      last = screen();
    }
    return last;
  }
  std::string wait_for_text(const std::string& text, std::chrono::milliseconds limit = 60s) const {
    return wait_for_screen([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
  }

  fake::FakeRelay relay_{{.token = std::string(kToken), .whoami = R"({"username":"ada"})"}};
  std::optional<fs::path> tmux_;
  std::string socket_base_;
  std::string socket_;
  int runs_ = 0;
  testing::TempDir tmp_{"dashboard"};
  const fs::path& dir_ = tmp_.path();
  bool started_ = false;
};

bool has(const std::string& screen, const std::string& text) { return screen.find(text) != std::string::npos; }
std::string header(const std::string& screen) {
  std::string line = screen.substr(0, screen.find('\n'));
  return line.substr(0, line.find_last_not_of(' ') + 1);
}

TEST_F(DashboardProcessTest, HttpTunnelFromConnectingToRowsToReconnectingToClosed) {
  testing::LocalService web(testing::LocalService::Kind::kHttp);
  // Held silent, the relay keeps the websocket waiting, so the first frame is still connecting.
  relay_.set_silent(true);
  start({"http", std::to_string(web.port())}, kToken);

  std::string shown = wait_for_text("connecting");
  ASSERT_TRUE(has(shown, "connecting")) << shown;
  EXPECT_TRUE(shown.starts_with(" vardune  v")) << shown;
  EXPECT_TRUE(has(shown, "Local      127.0.0.1:" + std::to_string(web.port()))) << shown;
  EXPECT_TRUE(has(shown, "Account    ada · " + relay_.url())) << shown;
  EXPECT_TRUE(has(shown, "Waiting for the first request")) << shown;
  EXPECT_FALSE(has(shown, "Public")) << shown;

  relay_.set_silent(false);
  auto tunnel = relay_.wait_for_tunnel();
  ASSERT_TRUE(tunnel);
  shown = wait_for_text("Public     " + tunnel->url);
  ASSERT_TRUE(has(shown, "Public     " + tunnel->url)) << shown;
  EXPECT_TRUE(has(shown, "Name       " + tunnel->id)) << shown;
  EXPECT_FALSE(has(shown, "connecting")) << shown;

  for (const std::string path : {"/first", "/second", "/third"}) {
    EXPECT_TRUE(visit(tunnel->visitor_port, "GET", path).ends_with("hello")) << path;
  }
  EXPECT_TRUE(visit(tunnel->visitor_port, "POST", "/form").ends_with("hello"));
  shown = wait_for_text("/form");
  // Newest first, each with its method and status.
  const auto first = shown.find("GET     200     /first");
  const auto third = shown.find("GET     200     /third");
  const auto form = shown.find("POST    200     /form");
  ASSERT_NE(first, std::string::npos) << shown;
  ASSERT_NE(third, std::string::npos) << shown;
  ASSERT_NE(form, std::string::npos) << shown;
  EXPECT_LT(form, third) << shown;
  EXPECT_LT(third, first) << shown;
  EXPECT_TRUE(has(shown, "total   4")) << shown;
  EXPECT_FALSE(has(shown, "Waiting for the first request")) << shown;
  if (const char* keep = std::getenv("VARDUNE_DASHBOARD_CAPTURE")) std::ofstream(keep) << shown;

  // A lost connection is retried after 1 s without an error to show; a failed retry shows its
  // error and the doubled wait.
  relay_.set_handshake_status(503);
  relay_.drop_connections();
  shown = wait_for_screen([](const std::string& s) { return header(s).ends_with(" reconnecting"); });
  EXPECT_TRUE(header(shown).ends_with(" reconnecting")) << shown;
  shown = wait_for_text("reconnecting in 2s · ");
  EXPECT_TRUE(has(header(shown), "reconnecting in 2s · ")) << shown;
  relay_.set_handshake_status(0);
  // The resumed tunnel is online again and keeps its rows.
  shown = wait_for_screen([](const std::string& s) { return !has(s, "reconnecting"); });
  EXPECT_FALSE(has(shown, "reconnecting")) << shown;
  EXPECT_TRUE(has(shown, "POST    200     /form")) << shown;

  tmux({"send-keys", "-t", "dash", "q"});
  shown = wait_for_text("exit status");
  EXPECT_TRUE(relay_.log().wait_for_text("bye"));
  EXPECT_TRUE(shown.starts_with("✓ Tunnel closed\nexit status 0\n")) << shown;
  EXPECT_EQ(mode_after(), read_all(dir_ / "before"));
}

// A terminal that says through COLORTERM that it takes 24-bit colour gets the dashboard's colours
// as they are, even when its description offers 256 colours; without it they are approximated.
TEST_F(DashboardProcessTest, TwentyFourBitColoursWhereColortermAsksForThem) {
  testing::LocalService web(testing::LocalService::Kind::kHttp);
  const struct {
    std::vector<std::string> env;
    bool direct;
  } cases[] = {
      {{"COLORTERM=truecolor"}, true},
      {{"COLORTERM=24bit"}, true},
      {{}, false},
  };
  for (const auto& c : cases) {
    const std::string label = c.env.empty() ? "no COLORTERM" : c.env[0];
    start({"http", std::to_string(web.port())}, kToken, "xterm-256color", c.env);
    wait_for_text(" vardune  v");
    const std::string styled = styled_screen();
    // The brand colour of the title is teal, 20;184;166.
    EXPECT_EQ(has(styled, "38;2;20;184;166"), c.direct) << label << "\n" << styled;
    EXPECT_EQ(has(styled, "38;5;"), !c.direct) << label << "\n" << styled;
    tmux({"send-keys", "-t", "dash", "q"});
    EXPECT_TRUE(has(wait_for_text("exit status"), "exit status 0")) << label;
  }
}

// A local service that answers "/status/N" with the status N.
asio::awaitable<void> answer_with_status(tcp::socket socket) {
  const std::optional<std::string> read = co_await testing::read_request_head(socket);
  if (!read) co_return;
  const std::string& head = *read;
  const auto at = head.find("/status/");
  const std::string status = at == std::string::npos ? "200" : head.substr(at + 8, 3);
  const std::string answer = "HTTP/1.1 " + status + " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  co_await asio::async_write(socket, asio::buffer(answer), kTuple);
}

// The foreground colour in effect where `text` first shows on the screen's line that holds
// `line_marker`, from a capture with escape sequences: "" for the terminal's own, else the
// parameters that set it ("32", "92", "38;5;41", "38;2;52;211;153"). Nothing when not found.
std::optional<std::string> colour_at(const std::string& styled, const std::string& line_marker, const std::string& text) {
  std::stringstream lines(styled);
  for (std::string line; std::getline(lines, line);) {
    std::string visible;
    std::vector<std::string> colours;  // per visible byte
    std::string fg;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
        const auto end = line.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", i + 2);
        if (end == std::string::npos) break;
        if (line[end] == 'm') {
          std::vector<std::string> params;
          std::stringstream in(line.substr(i + 2, end - i - 2));
          for (std::string p; std::getline(in, p, ';');) params.push_back(p);
          if (params.empty()) params.push_back("0");
          for (std::size_t k = 0; k < params.size(); ++k) {
            const int v = params[k].empty() ? 0 : std::stoi(params[k]);
            if (v == 0 || v == 39) {
              fg.clear();
            } else if ((v >= 30 && v <= 37) || (v >= 90 && v <= 97)) {
              fg = params[k];
            } else if (v == 38 && k + 2 < params.size() && params[k + 1] == "5") {
              fg = "38;5;" + params[k + 2];
              k += 2;
            } else if (v == 38 && k + 4 < params.size() && params[k + 1] == "2") {
              fg = "38;2;" + params[k + 2] + ";" + params[k + 3] + ";" + params[k + 4];
              k += 4;
            } else if ((v == 48) && k + 1 < params.size()) {
              k += params[k + 1] == "5" ? 2 : 4;
            }
          }
        }
        i = end + 1;
        continue;
      }
      visible.push_back(line[i]);
      colours.push_back(fg);
      ++i;
    }
    if (visible.find(line_marker) == std::string::npos) continue;
    const auto at = visible.find(text);
    if (at == std::string::npos) return std::nullopt;
    return colours[at];
  }
  return std::nullopt;
}

// Every status class has a colour of its own on terminals of 8, 16, 256 and 24-bit colours, the
// public URL and the name too: a terminal with fewer than 256 colours used to get none at all.
TEST_F(DashboardProcessTest, StatusClassesInColourOnEveryTerminal) {
  testing::TcpService web(answer_with_status);
  // A terminal of 16 colours, described for this test (the one the system may have is in a
  // package of its own).
  const fs::path terminfo = dir_ / "terminfo";
  fs::create_directories(terminfo);
  auto compiled = platform::run_process(
      {"tic", "-x", "-o", terminfo.string(), "-"},
      {.input = "vardune-test-16|xterm with the bright colours,\n"
                "\tcolors#16, pairs#256,\n"
                "\tsetaf=\\E[%?%p1%{8}%<%t3%p1%d%e9%p1%{8}%-%d%;m,\n"
                "\tsetab=\\E[%?%p1%{8}%<%t4%p1%d%e10%p1%{8}%-%d%;m,\n"
                "\tuse=xterm,\n",
       .capture_output = true});
  const bool have_16 = compiled.ok() && compiled->exit_code == 0;
  const struct Case {
    const char* why;
    std::string term;
    std::vector<std::string> env;
    // The colours of 2xx, 3xx, 4xx, 5xx and the public URL; empty: distinct, whatever they are.
    std::vector<std::string> want;
  } cases[] = {
      {"8 colours", "xterm", {}, {"32", "36", "33", "31", "36"}},
      {"16 colours", "vardune-test-16", {"TERMINFO=" + terminfo.string()}, {"92", "96", "93", "91", "96"}},
      {"256 colours", "xterm-256color", {}, {}},
      {"24-bit colour", "xterm-256color", {"COLORTERM=truecolor"},
       {"38;2;52;211;153", "38;2;45;212;191", "38;2;251;191;36", "38;2;248;113;113", "38;2;45;212;191"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.term == "vardune-test-16" && !have_16) {
      ADD_FAILURE() << "tic could not compile a terminal description";
      continue;
    }
    start({"http", std::to_string(web.port())}, kToken, c.term, c.env);
    auto tunnel = relay_.wait_for_tunnel();
    ASSERT_TRUE(tunnel);
    for (const char* status : {"204", "301", "404", "503"}) {
      EXPECT_TRUE(visit(tunnel->visitor_port, "GET", std::string("/status/") + status).ends_with("ok")) << status;
    }
    wait_for_text("/status/503");
    const std::string styled = styled_screen();
    std::vector<std::string> seen;
    for (const char* status : {"204", "301", "404", "503"}) {
      const auto colour = colour_at(styled, std::string("/status/") + status, status);
      ASSERT_TRUE(colour) << status << "\n" << styled;
      seen.push_back(*colour);
    }
    const auto url = colour_at(styled, "Public", tunnel->url);
    ASSERT_TRUE(url) << styled;
    seen.push_back(*url);
    if (!c.want.empty()) {
      EXPECT_EQ(seen, c.want) << styled;
    } else {
      for (std::size_t a = 0; a < 4; ++a) {
        EXPECT_NE(seen[a], "") << a + 2 << "xx\n" << styled;
        for (std::size_t b = a + 1; b < 4; ++b) EXPECT_NE(seen[a], seen[b]) << a + 2 << "xx, " << b + 2 << "xx";
      }
      EXPECT_NE(seen[4], "") << "the public URL";
    }
    const auto une = colour_at(styled, "vardune  v", "une");
    ASSERT_TRUE(une);
    EXPECT_NE(*une, "") << "the name";
    tmux({"send-keys", "-t", "dash", "q"});
    EXPECT_TRUE(has(wait_for_text("exit status"), "exit status 0"));
  }
}

// c and o in a terminal with no clipboard and no browser (over SSH, say): the header says why
// nothing happened, and what to do instead.
TEST_F(DashboardProcessTest, CopyAndOpenSayWhyNothingHappened) {
  testing::LocalService web(testing::LocalService::Kind::kHttp);
  // xdg-open with nothing to open an address with ends with status 3.
  const fs::path tools = dir_ / "tools";
  fs::create_directories(tools);
  std::ofstream(tools / "xdg-open") << "#!/bin/sh\nexit 3\n";
  fs::permissions(tools / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  start({"http", std::to_string(web.port())}, kToken, "", {"PATH=" + tools.string() + ":" + (path ? path : "/usr/bin:/bin")});
  auto tunnel = relay_.wait_for_tunnel();
  ASSERT_TRUE(tunnel);
  wait_for_text("Public     " + tunnel->url);
  tmux({"send-keys", "-t", "dash", "c"});
  std::string shown = wait_for_text("No clipboard");
  EXPECT_TRUE(header(shown).ends_with("No clipboard in this session: select the text with the mouse")) << shown;
  tmux({"send-keys", "-t", "dash", "o"});
  shown = wait_for_text("No browser");
  EXPECT_TRUE(header(shown).ends_with("No browser found: open the address yourself")) << shown;
  tmux({"send-keys", "-t", "dash", "q"});
  EXPECT_TRUE(has(wait_for_text("exit status"), "exit status 0"));
}

// A TCP tunnel shows connections: the row of an opening turns into its totals when it closes.
TEST_F(DashboardProcessTest, TcpTunnelShowsItsConnections) {
  testing::LocalService web(testing::LocalService::Kind::kHttp);
  start({"tcp", std::to_string(web.port())}, kToken);
  auto tunnel = relay_.wait_for_tunnel();
  ASSERT_TRUE(tunnel);
  std::string shown = wait_for_text("Waiting for the first connection");
  EXPECT_TRUE(has(shown, "╭ Connections ")) << shown;
  EXPECT_TRUE(has(shown, "c copy share command")) << shown;

  const std::string reply = visit(tunnel->visitor_port, "GET", "/over-tcp");
  ASSERT_TRUE(reply.ends_with("hello")) << reply;
  shown = wait_for_text("closed  ");
  EXPECT_TRUE(has(shown, "tcp    127.0.0.1")) << shown;
  EXPECT_TRUE(has(shown, std::to_string(reply.size()) + " B")) << shown;
  EXPECT_TRUE(has(shown, "open    0")) << shown;
  EXPECT_TRUE(has(shown, "total   1")) << shown;

  tmux({"send-keys", "-t", "dash", "C-c"});
  shown = wait_for_text("exit status");
  EXPECT_TRUE(shown.starts_with("✓ Tunnel closed\nexit status 0\n")) << shown;
}

// --plain in a terminal keeps the status lines and never asks the server who the device is.
TEST_F(DashboardProcessTest, PlainFlagKeepsStatusLinesInATerminal) {
  testing::LocalService web(testing::LocalService::Kind::kHttp);
  start({"http", std::to_string(web.port()), "--plain"}, kToken);
  std::string shown = wait_for_text("Press Ctrl+C to stop.");
  EXPECT_TRUE(has(shown, "Press Ctrl+C to stop.")) << shown;
  EXPECT_FALSE(has(shown, "╭ Tunnel ")) << shown;
  tmux({"send-keys", "-t", "dash", "C-c"});
  shown = wait_for_text("exit status");
  EXPECT_TRUE(has(shown, "✓ Tunnel closed\nexit status 0\n")) << shown;
  for (const auto& e : relay_.log().events()) EXPECT_EQ(e.text.find("whoami"), std::string::npos) << e.text;
}

// How a run ends when nobody presses q: what is left on the terminal, and the exit status.
TEST_F(DashboardProcessTest, EachEndOfARunLeavesItsClosingLines) {
  const auto end_tunnel = [this] {
    auto tunnel = relay_.wait_for_tunnel();
    ASSERT_TRUE(tunnel);
    // Online first, so that the dashboard has drawn the tunnel before it ends.
    wait_for_text("Public");
    relay_.send_to_owner(tunnel->id, R"({"type":"bye","reason":"closed by the admin"})");
  };
  // A fatal signal to the program in the pane (a child of the pane's shell).
  const auto signal_vardune = [this](int sig) {
    return [this, sig] {
      wait_for_text("Public");
      const std::string shell = tmux({"display-message", "-p", "-t", "dash", "#{pane_pid}"});
      const std::string children =
          read_all("/proc/" + std::to_string(std::stoi(shell)) + "/task/" + std::to_string(std::stoi(shell)) + "/children");
      ASSERT_FALSE(children.empty());
      ::kill(std::stoi(children), sig);
    };
  };
  struct Case {
    const char* why;
    std::string token;
    std::string term;
    std::function<void()> before;  // relay set-up before the start
    std::function<void()> during;  // what happens to the running dashboard
    std::string output;            // what the pane shows from its first line
    bool may_register;
  } cases[] = {
      {"the server no longer knows the device: the command fails before anything registers", "stale-token", "",
       [] {}, [] {}, "✗ This device is not linked any more. Run `vardune login`\nexit status 1\n", false},
      {"the terminal cannot be set up: the session is stopped, not left running headless", kToken,
       "no-such-terminal", [] {}, [] {},
       "✗ failed to initialize terminal: the terminal type \"no-such-terminal\" is unknown\nexit status 1\n", true},
      {"the first registration is refused: the closing line, then the error", kToken, "",
       [this] { relay_.refuse_registrations(1); }, [] {},
       "✓ Tunnel closed\n✗ Registration refused (unauthorized)\nexit status 1\n", true},
      {"the server ends the tunnel with a reason", kToken, "", [] {}, end_tunnel,
       "! Tunnel ended: closed by the admin\nexit status 0\n", true},
      {"terminated: stops as Ctrl+C does, with the closing line after the terminal is given back", kToken, "", [] {},
       signal_vardune(SIGTERM), "✓ Tunnel closed\nexit status 0\n", true},
      {"the terminal hung up: the same graceful stop", kToken, "", [] {}, signal_vardune(SIGHUP),
       "✓ Tunnel closed\nexit status 0\n", true},
      {"an interrupt from outside, not the key: the same graceful stop", kToken, "", [] {}, signal_vardune(SIGINT),
       "✓ Tunnel closed\nexit status 0\n", true},
      {"a crash gives the terminal back too", kToken, "", [] {}, signal_vardune(SIGSEGV),
       "Segmentation fault\nexit status 139\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::size_t registered = relay_.log().texts_in("register").size();
    c.before();
    start({"http", "9"}, c.token, c.term);
    c.during();
    const std::string shown = wait_for_text("exit status");
    EXPECT_TRUE(shown.starts_with(c.output)) << shown;
    if (!c.may_register) { EXPECT_EQ(relay_.log().texts_in("register").size(), registered); }
    EXPECT_EQ(mode_after(), read_all(dir_ / "before"));
  }
}

}  // namespace
}  // namespace vardune

// `vardune start` as a user runs it, against the fake relay: every tunnel of a manifest comes
// up and carries traffic, a refused one fails on its own, Ctrl+C stops the rest, and a broken
// manifest stops the run before any connection.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/fake_relay.h"
#include "support/local_service.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace vardune {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

using testing::LocalService;

// Resumes the search one character after each hit, so overlapping matches count. For example, "aa"
// occurs twice in "aaa".
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// Sends `request` to a tunnel's visitor port and returns everything that came back.
std::string visit(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  // A failed connect comes back as text instead of throwing, so the failing expectation shows the
  // reason.
  if (ec) return "connect failed: " + ec.message();
  asio::write(socket, asio::buffer(request), ec);
  std::string out;
  char buf[4096];
  // Reads until any error, end of stream included. The call therefore returns only once the far
  // end has closed the connection, and the text holds the whole reply.
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(buf), ec);
    // Bytes that came with the final read are kept before the error ends the loop.
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

class HeadlessProcessTest : public ::testing::Test {
 protected:
  void write_manifest(const std::string& text) { dir_.write("tunnels.yml", text); }

  // Resetting first ends any earlier child before a new one starts in the same home. The server
  // and token reach the child only through environment variables that point at this relay.
  void start(const fake::FakeRelay& relay, const std::vector<std::string>& args) {
    child_.reset();
    child_.emplace(VARDUNE_BINARY, dir_.path() / "home", args,
                   std::vector<std::string>{"VARDUNE_SERVER=" + relay.url(), "VARDUNE_TOKEN=tok"});
  }

  std::string out() const { return child_->out(); }
  std::string err() const { return child_->err(); }

  // Polls standard output until `pred` holds; false after 20 s or when the process has ended.
  bool wait_out(const std::function<bool(const std::string&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(out())) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One more check after the deadline catches output that arrived during the last sleep.
    return pred(out());
  }

  // Waits for the process to end on its own (up to 20 s); its exit status, or -1.
  int wait_exit() { return child_->wait(20s); }

  // Holds the manifest, any folder a manifest serves, and the child's home.
  testing::TempDir dir_{"start"};
  std::optional<fake::Child> child_;
};

TEST_F(HeadlessProcessTest, EveryTunnelComesUpCarriesTrafficAndStopsOnCtrlC) {
  VARDUNE_SKIP_UNDER_WINE("after the relay drops every connection, the three tunnels were not all "
                          "reported back in time under wine; not yet understood");
  fake::FakeRelay relay({.token = "tok"});
  LocalService web(LocalService::Kind::kHttp);
  LocalService db("db-reply");
  dir_.write("site/index.html", "folder-page");
  // Three entries, one each of http, tcp and serve. The ports come from the local services, and
  // the folder is the one just written.
  write_manifest("tunnels:\n  web:\n    http: " + std::to_string(web.port()) + "\n  db:\n    tcp: " +
                 std::to_string(db.port()) + "\n  files:\n    serve: " + (dir_.path() / "site").string() + "\n");
  start(relay, {"start", "--config", (dir_.path() / "tunnels.yml").string()});

  ASSERT_TRUE(wait_out([](const std::string& s) { return count(s, " online ") == 3; })) << out() << err();
  // rfind at position 0 is a prefix test: the output must begin with the start banner.
  EXPECT_EQ(out().rfind("✓ Starting 3 tunnels from " + (dir_.path() / "tunnels.yml").string() + "\n", 0), 0u) << out();

  // Each tunnel by the name it registered under.
  std::map<std::string, std::uint16_t> ports;
  // The relay lists tunnels in its own order, so each is matched to a manifest name through the
  // "name" field of its registration text.
  for (const auto& t : relay.tunnels()) {
    for (const char* name : {"web", "db", "files"}) {
      if (t.register_text.find(std::string("\"name\":\"") + name + "\"") != std::string::npos) {
        ports[name] = t.visitor_port;
      }
    }
  }
  ASSERT_EQ(ports.size(), 3u);
  // The web service's body starts with "hello" right after the end of the headers.
  EXPECT_NE(visit(ports["web"], "GET /web HTTP/1.1\r\nHost: x\r\n\r\n").find("\r\n\r\nhello"), std::string::npos);
  EXPECT_EQ(visit(ports["db"], "hello"), "db-reply");
  EXPECT_NE(visit(ports["files"], "GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                .find("folder-page"),
            std::string::npos);
  // Request and connection lines appear only after the visits, so the output is polled rather than
  // read once.
  EXPECT_TRUE(wait_out([](const std::string& s) {
    return s.find("[web] GET 200 /web ") != std::string::npos && s.find("[db] tcp   open    127.0.0.1") != std::string::npos &&
           s.find("[files] GET 200 /index.html ") != std::string::npos;
  })) << out();

  // The relay drops every connection: each tunnel reports the loss and comes back.
  relay.drop_connections();
  // All three tunnels must report exactly one loss and one reconnection each.
  EXPECT_TRUE(wait_out([](const std::string& s) {
    return count(s, "] connection lost, reconnecting\n") == 3 && count(s, "] reconnected\n") == 3;
  })) << out();

  child_->interrupt();
  // A run whose tunnels all came up ends with status 0 on Ctrl+C, prints "stopped" for each, and
  // leaves standard error empty.
  EXPECT_EQ(wait_exit(), 0) << out() << err();
  for (const char* name : {"[web] stopped\n", "[db] stopped\n", "[files] stopped\n"}) {
    EXPECT_NE(out().find(name), std::string::npos) << name << "\n" << out();
  }
  EXPECT_EQ(err(), "");
}

TEST_F(HeadlessProcessTest, RefusedTunnelFailsAloneAndTheRunFailsAfterCtrlC) {
  fake::FakeRelay relay({.token = "tok"});
  LocalService a("a");
  LocalService b("b");
  // Refuses one registration with the given code and message. Which tunnel gets refused depends on
  // which registration arrives first.
  relay.refuse_registrations(1, "name_taken", "Name already in use");
  write_manifest("tunnels:\n  one:\n    tcp: " + std::to_string(a.port()) + "\n  two:\n    tcp: " +
                 std::to_string(b.port()) + "\n");
  start(relay, {"start", "--config", (dir_.path() / "tunnels.yml").string()});

  // Whichever registration reached the relay first was refused; the other tunnel stays up.
  ASSERT_TRUE(wait_out([](const std::string& s) {
    // The two online patterns do not overlap: "] online " matches the URL form and "] online,
    // share code " the other. The sum counts each online line once, so exactly one tunnel is up
    // and one has failed.
    return count(s, "] failed: ") == 1 && count(s, "] online, share code ") + count(s, "] online ") == 1;
  })) << out() << err();
  const std::string text = out();
  EXPECT_NE(text.find("] failed: Name already in use (name_taken)\n"), std::string::npos) << text;
  // The failed name is read back from the output, since the order of registration is not fixed.
  const std::string failed = text.find("[one] failed") != std::string::npos ? "one" : "two";
  const std::string healthy = failed == "one" ? "two" : "one";
  auto up = relay.wait_for_tunnel();
  ASSERT_TRUE(up);
  // The visitor's reply names the service behind the healthy tunnel: "a" for one, "b" for two.
  EXPECT_EQ(visit(up->visitor_port, "x"), healthy == "one" ? "a" : "b");

  child_->interrupt();
  // Ctrl+C still ends the run with status 1 because one tunnel never came up. The failed tunnel
  // prints no "stopped" line.
  EXPECT_EQ(wait_exit(), 1) << out() << err();
  EXPECT_NE(out().find("[" + healthy + "] stopped\n"), std::string::npos) << out();
  EXPECT_EQ(out().find("[" + failed + "] stopped"), std::string::npos) << out();
  EXPECT_EQ(err(), "✗ Not every tunnel came up\n");
}

TEST_F(HeadlessProcessTest, EveryTunnelRefusedEndsWithoutCtrlC) {
  fake::FakeRelay relay({.token = "tok"});
  // -1 refuses every registration. The target port 1 never matters, since no tunnel gets far
  // enough to connect.
  relay.refuse_registrations(-1);
  write_manifest("tunnels:\n  solo:\n    tcp: 1\n");
  start(relay, {"start", "--config", (dir_.path() / "tunnels.yml").string()});
  // With no tunnel left running, the process exits on its own, with no interrupt.
  EXPECT_EQ(wait_exit(), 1) << out() << err();
  // The banner uses the singular "tunnel" for a count of one, and standard output holds nothing
  // but the banner and the failed line.
  EXPECT_EQ(out(), "✓ Starting 1 tunnel from " + (dir_.path() / "tunnels.yml").string() +
                       "\n[solo] failed: Registration refused (unauthorized)\n");
  EXPECT_EQ(err(), "✗ Not every tunnel came up\n");
}

TEST_F(HeadlessProcessTest, ManifestErrorStopsBeforeAnyConnection) {
  fake::FakeRelay relay({.token = "tok"});
  struct Case {
    const char* why;
    std::string manifest;  // empty: no file at all
    std::string error_start;
  };
  const std::string file = (dir_.path() / "tunnels.yml").string();
  const std::vector<Case> cases = {
      {"missing file", "", "✗ Could not read " + file + ": "},
      {"no tunnels", "tunnels: {}\n", "✗ " + file + " defines no tunnels\n"},
      {"an entry without a target", "tunnels:\n  web: {}\n", "✗ web: set exactly one of http, serve or tcp\n"},
  };
  for (const auto& c : cases) {
    // The file is removed on every pass, so the missing-file case finds none even after an earlier
    // case wrote one.
    fs::remove(dir_.path() / "tunnels.yml");
    if (!c.manifest.empty()) write_manifest(c.manifest);
    start(relay, {"start", "--config", file});
    EXPECT_EQ(wait_exit(), 1) << c.why;
    EXPECT_EQ(out(), "") << c.why;
    // Only the start of standard error is checked, since the read error's own text follows the
    // colon.
    EXPECT_EQ(err().rfind(c.error_start, 0), 0u) << c.why << ": " << err();
  }
  // The relay's event log stays empty across all three runs.
  EXPECT_TRUE(relay.log().events().empty()) << "the relay was contacted";
}

// Fifty tunnels from one manifest at once; the process's memory and threads go to the log.
TEST_F(HeadlessProcessTest, FiftyTunnelsRunAtOnce) {
  fake::FakeRelay relay({.token = "tok"});
  LocalService target("pong");
  std::string manifest = "tunnels:\n";
  for (int i = 0; i < 50; ++i) {
    // Names t100 to t149, each pointing at the same tcp service.
    manifest += "  t" + std::to_string(100 + i) + ":\n    tcp: " + std::to_string(target.port()) + "\n";
  }
  write_manifest(manifest);
  start(relay, {"start", "--config", (dir_.path() / "tunnels.yml").string()});
  // "] online" without a trailing blank matches both the URL form and the share-code form.
  ASSERT_TRUE(wait_out([](const std::string& s) { return count(s, "] online") == 50; })) << out() << err();
  const auto some = relay.wait_for_tunnel();
  ASSERT_TRUE(some);
  EXPECT_EQ(visit(some->visitor_port, "ping"), "pong");

#ifndef _WIN32
  // On Linux only, reads resident memory and thread count from the child's /proc status. They are
  // recorded as a test property and printed, but nothing asserts on them.
  std::ifstream status("/proc/" + std::to_string(child_->pid()) + "/status");
  std::string line, noted;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0 || line.rfind("Threads:", 0) == 0) noted += line + "; ";
  }
  RecordProperty("process", noted);
  std::cout << "[ fifty    ] " << noted << "\n";
#endif

  child_->interrupt();
  EXPECT_EQ(wait_exit(), 0) << err();
  // Each of the fifty tunnels must print its own "stopped" line.
  EXPECT_EQ(count(out(), "] stopped\n"), 50u);
}

}  // namespace
}  // namespace vardune

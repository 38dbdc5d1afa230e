// Folder and route tunnels end to end: the real `vardune` binary against the fake relay, with
// visitors on the relay's public side, all on loopback.
#include <gtest/gtest.h>

#include <iostream>

#include <filesystem>
#include <random>
#include <string>

#include "router/fake_target.h"
#include "serve/loopback.h"
#include "support/child_process.h"
#include "support/fake_relay.h"

namespace vardune {
namespace {

namespace fs = std::filesystem;
using fake::Child;
using testing::FakeTarget;

constexpr const char* kToken = "device-token-1";

/// A visitor's GET through the relay; the whole answer once the connection has closed.
std::string get(std::uint16_t port, const std::string& target) {
  // Connection: close makes the answering side close after one answer, and exchange returns only
  // once the connection has closed, so the string holds the headers and the whole body.
  return testing::exchange(port, "GET " + target + " HTTP/1.1\r\nHost: visitor.example\r\nConnection: close\r\n\r\n");
}

std::string body_of(const std::string& answer) {
  // Splits at the first blank line, which is the end of the headers. An answer with no blank line
  // gives an empty body rather than failing; for example, "HTTP/1.1 200 OK\r\n\r\nhi" gives "hi".
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

std::string closing_answer(const std::string& body) {
  // Content-Length counts bytes: "from main" gives 9. Connection: close lets get return as soon as
  // the fake target has answered.
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class ServeProcessTest : public ::testing::Test {
 protected:
  std::vector<std::string> linked_env() const {
    // The relay's URL and the token come only from the environment, so the child needs no settings
    // file in its working folder.
    return {"VARDUNE_SERVER=" + relay_.url(), std::string("VARDUNE_TOKEN=") + kToken};
  }
  /// Waits for the tunnel to come online; the visitor port on the relay.
  std::uint16_t online(Child& vardune) {
    // If no tunnel registers, the method returns 0, and the ASSERT_NE in each test stops it before
    // any visitor connects to port 0.
    const auto tunnel = relay_.wait_for_tunnel();
    EXPECT_TRUE(tunnel) << vardune.err();
    // Visitors are sent only after the program prints its ready line, not merely after the relay
    // has seen the tunnel.
    EXPECT_TRUE(vardune.wait_for_output("Press Ctrl+C to stop.\n")) << vardune.out() << vardune.err();
    return tunnel ? tunnel->visitor_port : 0;
  }
  void stop(Child& vardune) {
#ifdef _WIN32
    // What Ctrl+C does is checked on Linux.
    std::cout << "[   NOTE   ] Ctrl+C cannot be sent to a single child process under wine: the stop is not checked\n";
    return;
#endif
    // Stands in for Ctrl+C. Exit status 0 and the closing line together show that the program shut
    // the tunnel down in order rather than dying.
    vardune.interrupt();
    EXPECT_EQ(vardune.wait(), 0) << vardune.err();
    EXPECT_TRUE(vardune.out().ends_with("\n✓ Tunnel closed\n")) << vardune.out();
  }

  testing::TempDir dir_;
  fake::FakeRelay relay_{{.token = std::string(kToken)}};
};

TEST_F(ServeProcessTest, ServeGivesAFolderToVisitorsAndNothingOutsideIt) {
  // Every byte value and line ends in the file, enough of it to need many relay frames.
  std::string bytes;
  // The fixed seed 7 gives the same file on every run, so a failure can be reproduced.
  std::mt19937 random(7);
  // 300 * 1024 = 307200 random bytes, far more than one relay frame holds.
  for (int i = 0; i < 300 * 1024; ++i) bytes.push_back(static_cast<char>(random()));
  // The appended blank-line sequence puts a header-end pattern inside the body, so the test also
  // checks that body_of splits at the first one only.
  bytes += "\r\n\r\n\0end";
  testing::write_file(dir_.path() / "site" / "data.bin", bytes);
  testing::write_file(dir_.path() / "site" / "docs" / "index.html", "<p>docs</p>");
  testing::write_file(dir_.path() / "secret.txt", "outside the served folder");
  // The child runs in this folder, apart from the served folder, so a relative path cannot reach
  // the site by accident.
  fs::create_directories(dir_.path() / "owner");

  Child vardune(VARDUNE_BINARY, dir_.path() / "owner", {"serve", (dir_.path() / "site").string(), "--plain"},
                linked_env());
  const std::uint16_t visitors = online(vardune);
  ASSERT_NE(visitors, 0);

  const std::string file = get(visitors, "/data.bin");
  EXPECT_TRUE(file.starts_with("HTTP/1.1 200 OK\r\n")) << file.substr(0, 200);
  // The exact length shows the file arrived through the relay without being cut or padded.
  EXPECT_NE(file.find("Content-Length: " + std::to_string(bytes.size()) + "\r\n"), std::string::npos);
  // Uses == inside EXPECT_TRUE so that a mismatch prints only the two sizes, not 300 KiB of bytes.
  EXPECT_TRUE(body_of(file) == bytes) << "got " << body_of(file).size() << " of " << bytes.size() << " bytes";

  EXPECT_EQ(get(visitors, "/docs"),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /docs/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(body_of(get(visitors, "/docs/")), "<p>docs</p>");
  // %2f is an encoded slash. Decoded, the path would climb two levels out of site to secret.txt,
  // so the only acceptable answer is 404.
  EXPECT_TRUE(get(visitors, "/docs/..%2f..%2fsecret.txt").starts_with("HTTP/1.1 404 Not Found\r\n"));
  stop(vardune);
}

TEST_F(ServeProcessTest, RouteTunnelReachesFolderAndAddressRoutesByPrefix) {
  // Each fake target gives the same closing answer to every connection, so the body alone tells
  // which target a request reached.
  FakeTarget main(FakeTarget::answering(closing_answer("from main")));
  FakeTarget api(FakeTarget::answering(closing_answer("from api")));
  testing::write_file(dir_.path() / "site" / "guide.txt", "the guide");
  fs::create_directories(dir_.path() / "owner");

  Child vardune(VARDUNE_BINARY, dir_.path() / "owner",
                {"http", std::to_string(main.port()), "--route", "/api=" + std::to_string(api.port()), "--route",
                 "/docs=" + (dir_.path() / "site").string(), "--plain"},
                linked_env());
  const std::uint16_t visitors = online(vardune);
  ASSERT_NE(visitors, 0);

  struct Case {
    const char* target;
    const char* body;
    const char* why;
  };
  // Each case is a separate visitor request; why is printed with the target when the body is
  // wrong.
  const Case cases[] = {
      {"/docs/guide.txt", "the guide", "a folder route, its prefix cut off for the file server"},
      {"/api/v1?q=1", "from api", "an address route by its prefix"},
      {"/api", "from api", "the prefix itself"},
      {"/apix", "from main", "a prefix matches on a segment boundary only"},
      {"/", "from main", "everything else goes to the main target"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(body_of(get(visitors, c.target)), c.body) << c.target << ": " << c.why;
  }
  // Only /api/v1?q=1 and /api belong to the api target, so it must have seen exactly two request
  // heads. The first shows that an address route passes the full path and query on without cutting
  // the prefix.
  const auto heads = api.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(heads[0].starts_with("GET /api/v1?q=1 HTTP/1.1\r\n")) << heads[0];
  stop(vardune);
}

}  // namespace
}  // namespace vardune

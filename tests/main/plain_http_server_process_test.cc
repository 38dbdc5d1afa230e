// A server typed without a scheme is taken as https. When it speaks plain http, its answer to
// the TLS greeting is an HTTP error page, and TLS says only "wrong version number": both ways
// out to the server (the HTTP API of `login`, the relay websocket of `connect`) then add the
// next step under the error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/local_service.h"
#include "support/process_run.h"

namespace vardune {
namespace {

using testing::ProcessOutcome;

struct Case {
  std::vector<std::string> args;
  std::string first_line_start;
  std::string suggested;  // the server with http://, as the hint names it
  const char* reason;
};

TEST(PlainHttpServerTest, LoginAndConnectSuggestTheServerWithHttp) {
  testing::TcpService server(testing::http_bad_request);
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  const Case cases[] = {
      {{"login", "--server", address, "--token", "KEY"},
       "✗ error sending request for url (https://" + address + "/@vardune/api/info): ", "http://" + address,
       "the HTTP API through the HTTP client"},
      {{"login", "--server", address + "/base/", "--token", "KEY"},
       "✗ error sending request for url (https://" + address + "/base/@vardune/api/info): ",
       "http://" + address + "/base", "a server under a path keeps its path"},
      {{"connect", "--server", address, "web-abcdefghijklmnopqrstuvwxyz"},
       "✗ Could not connect to wss://" + address + "/@vardune/ws: wrong version number", "http://" + address,
       "the relay websocket's own TLS handshake"},
  };
  for (const auto& c : cases) {
    testing::ScratchHome home("plainhttp");
    ProcessOutcome r = home.run(VARDUNE_BINARY, c.args);
    EXPECT_EQ(r.status, 1) << c.reason;
    const auto first_end = r.err.find('\n');
    ASSERT_NE(first_end, std::string::npos) << c.reason << "\n" << r.err;
    const std::string first = r.err.substr(0, first_end + 1);
    EXPECT_TRUE(first.starts_with(c.first_line_start)) << c.reason << "\n" << r.err;
    EXPECT_NE(first.find("wrong version number"), std::string::npos) << c.reason << "\n" << r.err;
    EXPECT_EQ(r.err.substr(first_end + 1), "  The server may speak plain http: try " + c.suggested + "\n") << c.reason << "\n" << r.err;
  }
}

// Other failures keep their own words and next step: the plain-http hint is for a plain-text
// answer only.
TEST(PlainHttpServerTest, OtherTlsFailuresGetNoHint) {
  testing::TlsEcho tls;  // a self-signed certificate, which the system does not trust
  const std::string address = "127.0.0.1:" + std::to_string(tls.port());
  for (const auto& args : {std::vector<std::string>{"login", "--server", address, "--token", "KEY"},
                           std::vector<std::string>{"connect", "--server", address, "web-abcdefghijklmnopqrstuvwxyz"}}) {
    testing::ScratchHome home("plainhttp");
    ProcessOutcome r = home.run(VARDUNE_BINARY, args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_TRUE(r.err.starts_with("✗ ")) << r.err;
    EXPECT_EQ(r.err.find("plain http"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace vardune

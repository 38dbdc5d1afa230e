// The host a server URL contacts, as the question on the desktop names it, and the refusals of a
// scheme that no vardune server speaks and of a user name that hides the host.
#include "config/server_host.h"

#include <gtest/gtest.h>

#include <string>

namespace vardune::config {
namespace {

TEST(ServerHostTest, TheHostAndPortThatAreContacted) {
  const struct {
    std::string_view server;
    std::string_view host;
    const char* why;
  } cases[] = {
      {"https://relay.example.com", "relay.example.com", "host alone"},
      {"http://127.0.0.1:46031", "127.0.0.1:46031", "the port stays"},
      {"https://relay.example.com:8443/base/", "relay.example.com:8443", "the path goes"},
      {"http://127.0.0.1:46031?x=relay.example.com", "127.0.0.1:46031", "a query is no part of the host"},
      {"http://127.0.0.1:46031#relay.example.com", "127.0.0.1:46031", "nor a fragment"},
      {"https://[::1]:8443", "[::1]:8443", "an IPv6 literal"},
      {"https://relay.example.com/x@y", "relay.example.com", "an @ in the path is no user name"},
      {"relay.example.com", "relay.example.com", "no scheme"},
  };
  for (const auto& c : cases) {
    const auto got = server_host(c.server);
    ASSERT_TRUE(got.ok()) << c.why << ": " << c.server << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.host) << c.why << ": " << c.server;
  }
}

// What the refusals say depends on where the server came from: a link the user only passes on,
// or a URL the user typed and can correct.
TEST(ServerHostTest, AnotherSchemeIsRefusedInTheWordsOfItsSource) {
  const struct {
    std::string_view server;
    std::string_view link;   // the refusal of a link's server, or the host
    std::string_view typed;  // the refusal of a typed one, or the host
    const char* why;
  } cases[] = {
      {"HTTPS://relay.example.com", "relay.example.com", "relay.example.com", "https in capitals"},
      {"Http://127.0.0.1:9", "127.0.0.1:9", "127.0.0.1:9", "http in mixed case"},
      {"ftp://relay.example.com", "The server in that link is not an http(s) address",
       "That URL begins with \"ftp://\": a vardune server is reached over https:// or http://", "ftp"},
      {"FILE:///etc/passwd", "The server in that link is not an http(s) address",
       "That URL begins with \"FILE://\": a vardune server is reached over https:// or http://",
       "quoted as written"},
      {"relay.example.com:8443", "relay.example.com:8443", "relay.example.com:8443", "a port is no scheme"},
      {"https://ftp://x", "ftp:", "ftp:", "the first scheme is the one read"},
  };
  for (const auto& c : cases) {
    const auto link = server_host(c.server, ServerSource::kLink);
    const auto typed = server_host(c.server, ServerSource::kTyped);
    EXPECT_EQ(link.ok() ? *link : link.error().to_string(), c.link) << c.why << ": " << c.server;
    EXPECT_EQ(typed.ok() ? *typed : typed.error().to_string(), c.typed) << c.why << ": " << c.server;
  }
}

TEST(ServerHostTest, AUserNameIsRefusedNamingTheRealHost) {
  const struct {
    std::string_view server;
    std::string_view contacted;
    const char* why;
  } cases[] = {
      {"http://relay.example.com-login-secure-account-verify@127.0.0.1:46031", "127.0.0.1:46031",
       "a name that looks like the host"},
      {"https://user:secret@relay.example.com/base", "relay.example.com", "user and password"},
      {"https://@relay.example.com", "relay.example.com", "an empty user name"},
      {"http://a@b@127.0.0.1:9", "127.0.0.1:9", "two of them"},
  };
  for (const auto& c : cases) {
    const auto got = server_host(c.server);
    ASSERT_FALSE(got.ok()) << c.why << ": " << c.server << " gave " << *got;
    EXPECT_EQ(got.error().to_string(), "The server in that link carries a user name before \"@\": it would connect to " +
                                           std::string(c.contacted) + ". No vardune server needs one, so the link is refused")
        << c.why;
    const auto typed = server_host(c.server, ServerSource::kTyped);
    ASSERT_FALSE(typed.ok()) << c.why;
    EXPECT_EQ(typed.error().to_string(), "That URL carries a user name before \"@\": it would connect to " +
                                             std::string(c.contacted) + ". No vardune server needs one, so the URL is refused")
        << c.why;
  }
}

}  // namespace
}  // namespace vardune::config

#include "base/ip_text.h"

#include <gtest/gtest.h>

namespace vardune {
namespace {

// The same answers on every system: Windows' own address parser takes several of the refused
// forms, and they then slipped through as addresses (a bind address, a TLS server name).
TEST(IpTextTest, OnlyPlainAddressTextIsAnAddress) {
  struct Case {
    const char* text;
    const char* want;  // the address as written back, or "" when refused
    const char* why;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "IPv4"},
      {"0.0.0.0", "0.0.0.0", "any address"},
      {"255.255.255.255", "255.255.255.255", "the largest parts"},
      {"::1", "::1", "IPv6"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", "IPv4 inside IPv6"},
      {"[::1]", "", "brackets belong to URLs and socket addresses"},
      {"127.0.0.1:80", "", "a port after the address"},
      {"127.0.0.01", "", "a leading zero (octal to some parsers)"},
      {"127.1", "", "a short form"},
      {"0x7f.0.0.1", "", "a hexadecimal part"},
      {"1.2.3.4.5", "", "five parts"},
      {"256.1.1.1", "", "a part past 255"},
      {"1.2.3.", "", "an empty part"},
      {" 1.2.3.4", "", "a blank"},
      {"::1%", "", "an empty scope"},
      {"localhost", "", "a name"},
      {"", "", "nothing"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_ip_address(c.text);
    EXPECT_EQ(parsed ? parsed->to_string() : std::string(), c.want) << c.why << ": " << c.text;
  }
  const auto scoped = parse_ip_address("fe80::1%1");
  ASSERT_TRUE(scoped && scoped->is_v6()) << "IPv6 with a scope";
  EXPECT_EQ(scoped->to_v6().scope_id(), 1u);
  EXPECT_FALSE(parse_ipv4("::1")) << "IPv6 is not IPv4";
  EXPECT_FALSE(parse_ipv6("127.0.0.1")) << "IPv4 is not IPv6";
}

}  // namespace
}  // namespace vardune

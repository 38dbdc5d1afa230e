// How a local peer's address is written into the OPEN of its stream.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "connect/forward.h"

namespace vardune::connect {
namespace {

TEST(PeerTextTest, WritesAddressAndPortAsTheRelayExpects) {
  namespace ip = boost::asio::ip;
  ip::address_v6 scoped = ip::make_address_v6("fe80::1");
  // Scope id 3 on a link-local address; it is expected as a number after % inside the brackets.
  scoped.scope_id(3);
  const struct {
    ip::address address;
    unsigned short port;
    const char* want;
    const char* why;
  } cases[] = {
      {ip::make_address("127.0.0.1"), 5353, "127.0.0.1:5353", "IPv4"},
      {ip::make_address("::1"), 80, "[::1]:80", "IPv6 in brackets"},
      {scoped, 80, "[fe80::1%3]:80", "the scope id as a number, inside the brackets"},
      {ip::make_address("::ffff:10.0.0.1"), 1, "[::ffff:10.0.0.1]:1", "an IPv4-mapped address stays IPv6"},
  };
  // Each case checks the exact text; brackets around IPv6 keep the port after the last colon
  // readable.
  for (const auto& c : cases) EXPECT_EQ(peer_text(c.address, c.port), c.want) << c.why;
}

}  // namespace
}  // namespace vardune::connect

// Resolving and connecting local targets.
#include "tcp/connect_target.h"

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "support/silent_port.h"

namespace vardune::tcp {
namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Binds an acceptor to port 0 on loopback so the system picks a free port, then returns that
// address, which gives an endpoint that reliably refuses connections without hard-coding a port.
Tcp::endpoint closed_endpoint(asio::io_context& io) {
  Tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint();  // nothing listens once `a` is gone
}

TEST(ResolveTargetTest, LiteralsNeedNoLookup) {
  Runtime rt(1);
  struct Case {
    spec::TargetAddr target;
    Tcp::endpoint expected;
  };
  // Each address literal must resolve to exactly the one endpoint it names, with the given port
  // carried through unchanged, port 0 included.
  const Case cases[] = {
      {{"127.0.0.1", 8080, false}, {asio::ip::make_address("127.0.0.1"), 8080}},
      {{"::1", 0, true}, {asio::ip::make_address("::1"), 0}},
  };
  for (const auto& c : cases) {
    auto got = rt.block_on(resolve_target(c.target));
    ASSERT_TRUE(got.ok()) << c.target.host;
    EXPECT_EQ(*got, std::vector<Tcp::endpoint>{c.expected}) << c.target.host;
  }
  // "localhost" is a name rather than a literal, so it goes through lookup; only a non-empty
  // result is checked, since the system may return one or several addresses.
  auto local = rt.block_on(resolve_target({"localhost", 80, false}));
  ASSERT_TRUE(local.ok()) << local.error().to_string();
  EXPECT_FALSE(local->empty());
}

TEST(ConnectTargetTest, TriesAddressesInOrder) {
  asio::io_context io;
  Tcp::acceptor listening(io, {asio::ip::address_v4::loopback(), 0});
  const auto refusing = closed_endpoint(io);
  Runtime rt(1);

  // The refusing address comes first, so success shows that a failed attempt moves on to the next
  // address.
  const std::vector<Tcp::endpoint> both{refusing, listening.local_endpoint()};
  auto socket = rt.block_on(connect_target(both));
  ASSERT_TRUE(socket.ok()) << socket.error().to_string();
  EXPECT_EQ(socket->remote_endpoint(), listening.local_endpoint());
  // The returned socket must also have TCP_NODELAY turned on.
  Tcp::no_delay nodelay;
  socket->get_option(nodelay);
  EXPECT_TRUE(nodelay.value());

  // Closing the listener makes both addresses refuse, so every attempt fails.
  const std::vector<Tcp::endpoint> refused{listening.local_endpoint(), refusing};
  listening.close();
  auto failed = rt.block_on(connect_target(refused));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "Connection refused") << "the last address's error";

  // An empty list fails with its own message instead of a socket error.
  auto none = rt.block_on(connect_target({}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(), "no address to connect to");
}

TEST(ConnectTargetTest, SilentAddressTimesOutAndTheNextOneIsTried) {
  testing::SilentPort silent;
  if (!silent.silent()) GTEST_SKIP() << "this system answers every connection attempt on loopback";
  asio::io_context io;
  Tcp::acceptor listening(io, {asio::ip::address_v4::loopback(), 0});
  Runtime rt(1);

  const std::vector<Tcp::endpoint> both{silent.endpoint(), listening.local_endpoint()};
  // The 200ms timeout must end the attempt on the silent address soon enough for the listening one
  // to still be reached.
  auto socket = rt.block_on(connect_target(both, 200ms));
  ASSERT_TRUE(socket.ok()) << socket.error().to_string();
  EXPECT_EQ(socket->remote_endpoint(), listening.local_endpoint());

  const std::vector<Tcp::endpoint> only_silent{silent.endpoint()};
  // With no address left to fall back on, the timeout itself becomes the reported error.
  auto failed = rt.block_on(connect_target(only_silent, 200ms));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "connect timed out");
}

}  // namespace
}  // namespace vardune::tcp

// Binding a joined share's local TCP listener and UDP socket, and the port-in-use resolver.
#include "connect/bind.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <vector>

#include "connect/events.h"

namespace vardune::connect {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

TEST(ParseSocketAddressTest, TakesAddressLiteralsOnly) {
  struct Case {
    const char* text;
    bool ok;
    const char* why;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true, "IPv4"},
      {"0.0.0.0:0", true, "any address, port 0"},
      {"[::1]:8080", true, "IPv6 in brackets"},
      {"[fe80::1%1]:8080", true, "IPv6 with a scope id"},
      {"::1:8080", false, "IPv6 without brackets"},
      {"localhost:8080", false, "a host name"},
      {"127.0.0.1:80:8080", false, "a port inside the bind address"},
      {"127.0.0.01:8080", false, "a leading zero"},
      {"127.0.0.1:", false, "no port"},
      {"127.0.0.1:65536", false, "port out of range"},
      {"[::1]8080", false, "no colon after the bracket"},
      {"[127.0.0.1]:8080", false, "IPv4 in brackets"},
      {":8080", false, "no address"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_socket_address(c.text).has_value(), c.ok) << c.why << ": " << c.text;
}

/// Holds a port taken by one of the two protocols, as another program would.
class BindLocalTest : public ::testing::Test {
 protected:
  std::uint16_t take_tcp() {
    tcp_.emplace(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return tcp_->local_endpoint().port();
  }
  std::uint16_t take_udp() {
    udp_.emplace(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return udp_->local_endpoint().port();
  }
  asio::any_io_executor ex() { return io_.get_executor(); }

  asio::io_context io_;
  std::optional<tcp::acceptor> tcp_;
  std::optional<udp::socket> udp_;
};

TEST_F(BindLocalTest, BindsBothHalvesOnOnePort) {
  auto side = bind_local(ex(), "127.0.0.1", 0, nullptr);
  ASSERT_TRUE(side.ok()) << side.error().to_string();
  EXPECT_NE(side->port, 0) << "port 0 lets the system choose";
  EXPECT_EQ(side->listener.local_endpoint().port(), side->port);
  EXPECT_EQ(side->socket.local_endpoint().port(), side->port) << "UDP binds the port TCP got";
}

TEST_F(BindLocalTest, EitherHalfTakenCountsAsInUse) {
  const std::uint16_t tcp_port = take_tcp();
  const std::uint16_t udp_port = take_udp();
  for (const std::uint16_t port : {tcp_port, udp_port}) {
    auto side = bind_local(ex(), "127.0.0.1", port, nullptr);
    ASSERT_FALSE(side.ok()) << port;
    EXPECT_EQ(side.error().to_string(), "Port " + std::to_string(port) + " is already in use on 127.0.0.1");
    EXPECT_EQ(PortInUse::from(side.error()), (PortInUse{port, "127.0.0.1"}));
  }
}

TEST_F(BindLocalTest, ResolverIsAskedUntilAPortBinds) {
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "another program's connection uses the port number" : "a quiet machine");
    // Asked by connecting, not by binding the number, which another program's connection refuses.
    auto nothing_listens = [&](std::uint16_t port) {
      boost::system::error_code ec;
      tcp::socket probe(io_);
      probe.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      return ec == asio::error::connection_refused;
    };
    // A number held for UDP, where no TCP listener of another program happens to be (on a busy
    // machine one may be): TCP would bind here.
    std::optional<udp::socket> udp_held;
    for (int tries = 0; tries < 100; ++tries) {
      udp_held.emplace(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      if (nothing_listens(udp_held->local_endpoint().port())) break;
    }
    const std::uint16_t taken = udp_held->local_endpoint().port();
    ASSERT_TRUE(nothing_listens(taken));
    // On a busy machine an outgoing connection of some other program can have the same number
    // as its local port; the number is then not free for TCP either, though nothing listens.
    std::optional<tcp::acceptor> peer;
    std::optional<tcp::socket> other;
    if (busy) {
      peer.emplace(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      other.emplace(io_, tcp::v4());
      // On a machine that really is busy, a connection of some other program (one that ended
      // moments ago, say) may hold the number already: then the case is there without ours.
      boost::system::error_code held;
      other->bind({asio::ip::make_address("127.0.0.1"), taken}, held);
      if (held) {
        ASSERT_EQ(held, asio::error::address_in_use) << held.message();
      } else {
        other->connect(peer->local_endpoint());
      }
    }
    std::vector<std::uint16_t> asked;
    PortResolver resolver = [&](std::uint16_t failed) -> Result<std::uint16_t> {
      asked.push_back(failed);
      if (asked.size() == 1) return taken;  // the same port again: still taken
      return 0;
    };
    auto side = bind_local(ex(), "127.0.0.1", taken, &resolver);
    ASSERT_TRUE(side.ok()) << side.error().to_string();
    EXPECT_EQ(asked, (std::vector<std::uint16_t>{taken, taken}));
    EXPECT_NE(side->port, taken);
    EXPECT_TRUE(nothing_listens(taken)) << "the TCP half of an earlier attempt was not released";
  }
}

TEST_F(BindLocalTest, ResolverErrorEndsTheBind) {
  const std::uint16_t taken = take_tcp();
  PortResolver resolver = [](std::uint16_t) -> Result<std::uint16_t> {
    return Error("Choose another port with --port");
  };
  auto side = bind_local(ex(), "127.0.0.1", taken, &resolver);
  ASSERT_FALSE(side.ok());
  EXPECT_EQ(side.error().to_string(), "Choose another port with --port");
}

// A failure that another port cannot mend ends the bind with its own cause: only a port in use
// is PortInUse, and only then is the resolver (the prompt for another port) asked.
TEST_F(BindLocalTest, EachFailureSaysItsCause) {
  boost::system::error_code no_ipv6;
  tcp::acceptor(io_).open(tcp::v6(), no_ipv6);
  const std::uint16_t taken = take_tcp();
  const std::string taken_text = std::to_string(taken);
  const struct Case {
    const char* bind;
    std::uint16_t port;
    bool ipv6;
    std::string message;
    std::string hint;
    bool in_use;
    const char* why;
  } cases[] = {
      {"127.0.0.1", taken, false, "Port " + taken_text + " is already in use on 127.0.0.1", "", true,
       "another program listens there"},
      {"203.0.113.7", 0, false, "\"203.0.113.7\" is not an address of this machine",
       "Give one of its own addresses, such as `--bind 127.0.0.1`", false, "an IPv4 address of no interface here"},
      {"[2001:db8::7]", 8080, true, "\"[2001:db8::7]\" is not an address of this machine",
       "Give one of its own addresses, such as `--bind 127.0.0.1`", false, "an IPv6 address of no interface here"},
#ifndef _WIN32
      // Linux refuses it as an invalid argument; Windows gives a reason of its own.
      {"[fe80::7]", 8080, true,
       "Could not bind port 8080 on [fe80::7]: " +
           Error::from_code(boost::system::error_code(asio::error::invalid_argument)).message(),
       "", false, "a link-local address needs its interface (%scope)"},
#endif
  };
  for (const auto& c : cases) {
    if (c.ipv6 && no_ipv6) continue;  // a machine without IPv6 refuses these before any bind
    std::vector<std::uint16_t> asked;
    PortResolver resolver = [&](std::uint16_t failed) -> Result<std::uint16_t> {
      asked.push_back(failed);
      return Error("asked");
    };
    const PortResolver* const resolvers[] = {nullptr, &resolver};
    for (const PortResolver* given : resolvers) {
      asked.clear();
      auto side = bind_local(ex(), c.bind, c.port, given);
      ASSERT_FALSE(side.ok()) << c.why;
      if (given && c.in_use) {
        EXPECT_EQ(asked, std::vector<std::uint16_t>{c.port}) << c.why;
        continue;
      }
      EXPECT_TRUE(asked.empty()) << c.why << ": another port would not mend it";
      EXPECT_EQ(side.error().to_string(), c.message) << c.why;
      EXPECT_EQ(side.error().hint(), c.hint) << c.why;
      EXPECT_EQ(PortInUse::from(side.error()).has_value(), c.in_use) << c.why;
    }
  }
}

TEST_F(BindLocalTest, RefusesHostNamesBeforeBinding) {
  int calls = 0;
  PortResolver resolver = [&](std::uint16_t) -> Result<std::uint16_t> {
    ++calls;
    return 0;
  };
  for (const char* bind : {"localhost", "::1", "127.0.0.1:80"}) {
    auto side = bind_local(ex(), bind, 0, &resolver);
    ASSERT_FALSE(side.ok()) << bind;
    EXPECT_EQ(side.error().to_string(), std::string("Invalid bind address ") + bind);
  }
  EXPECT_EQ(calls, 0) << "a bad address is no port in use";
}

}  // namespace
}  // namespace vardune::connect

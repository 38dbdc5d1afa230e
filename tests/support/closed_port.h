// A port on 127.0.0.1 where every connection is refused, for as long as the object lives.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

namespace vardune::testing {

/// A socket bound to a port and never listening: the system refuses connections to it, and
/// unlike a port that was free a moment ago, no other program can start listening there while
/// the test runs. With `shared`, the socket asks for address reuse as the program's own
/// listeners do, so that the program under test can still listen there: a port handed to it
/// that way cannot be taken by another program first.
class ClosedPort {
 public:
  explicit ClosedPort(bool shared = false) : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    if (shared) socket_.set_option(boost::asio::socket_base::reuse_address(true));
    socket_.bind({boost::asio::ip::address_v4::loopback(), 0});
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace vardune::testing

// A TCP port on 127.0.0.1 that takes connections and never says a word: a client that sent its
// request waits for the answer until its own time-out (a server that hangs).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

namespace vardune::testing {

/// A listener that nobody accepts from: the system completes the connections into its queue.
class MuteServer {
 public:
  MuteServer() : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace vardune::testing

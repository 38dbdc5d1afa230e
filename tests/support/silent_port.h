// A port on 127.0.0.1 that never completes a connection, for the connect time-outs.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <vector>

namespace vardune::testing {

/// A listener with the smallest queue, filled with connections that nobody accepts, so the
/// system leaves further attempts unanswered (as a host that drops packets would).
class SilentPort {
 public:
  SilentPort();
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  boost::asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  /// False when the system answered every attempt (then there is no silent port to test with).
  bool silent() const { return silent_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<boost::asio::ip::tcp::socket> fillers_;
  bool silent_ = false;
};

}  // namespace vardune::testing

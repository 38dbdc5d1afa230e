// The listener of a local server: 127.0.0.1 with a port the system picks, so nothing outside
// this machine can reach it and two servers never compete for a port.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>

#include "base/result.h"

namespace vardune::serve {

struct Listener {
  boost::asio::ip::tcp::acceptor acceptor;
  std::uint16_t port = 0;
};

/// A listening socket on 127.0.0.1, port 0, bound to `ex`. Fails with the system's error when
/// the socket cannot be opened, bound, set listening or asked for its address.
Result<Listener> bind_loopback(const boost::asio::any_io_executor& ex);

/// Accepts connections until the listener is closed or the task is aborted, and runs
/// `serve_one` for each on a task of its own. Other failures (a peer that gave up, no
/// descriptors left) only lose that connection.
boost::asio::awaitable<void> accept_each(
    boost::asio::ip::tcp::acceptor listener,
    std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)> serve_one);

}  // namespace vardune::serve

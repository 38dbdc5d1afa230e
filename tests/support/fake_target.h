// A recording HTTP target: a loopback service (TcpService) that hands each connection, with the
// request head it read, to a blocking handler, and records every head. Connections are served
// one at a time on the service's thread, as a handler blocks it.
#pragma once

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/local_service.h"

namespace vardune::testing {

class FakeTarget {
 public:
  using tcp = boost::asio::ip::tcp;
  /// Gets the connection, the request head (up to and including the blank line) and whatever
  /// was read past it.
  using Handler = std::function<void(tcp::socket&, const std::string& head, const std::string& rest)>;

  /// `greeting`, when given, is sent as soon as a connection is accepted, before any reading:
  /// a service that does not wait for the client (and so not for a TLS handshake either).
  explicit FakeTarget(Handler handler, std::string greeting = "")
      : handler_(std::move(handler)),
        greeting_(std::move(greeting)),
        service_([this](tcp::socket socket) { return serve(std::move(socket)); }) {}

  unsigned short port() const { return service_.port(); }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

  /// A handler that answers every request with `answer` and closes.
  static Handler answering(std::string answer) {
    return [answer](tcp::socket& s, const std::string&, const std::string&) {
      boost::system::error_code ec;
      boost::asio::write(s, boost::asio::buffer(answer), ec);
      s.shutdown(tcp::socket::shutdown_send, ec);
    };
  }

 private:
  boost::asio::awaitable<void> serve(tcp::socket socket) {
    if (!greeting_.empty()) {
      co_await boost::asio::async_write(socket, boost::asio::buffer(greeting_), kTuple);
      co_return;
    }
    boost::asio::streambuf buf;
    auto [ec, n] = co_await boost::asio::async_read_until(socket, buf, "\r\n\r\n", kTuple);
    if (ec) co_return;
    std::string all(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
    const std::string head = all.substr(0, n);
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    handler_(socket, head, all.substr(n));
  }

  Handler handler_;
  std::string greeting_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  TcpService service_;  // last: it calls the members above until it is gone
};

}  // namespace vardune::testing

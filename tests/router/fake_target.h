// A local service for router tests: a loopback listener on its own thread that hands each
// connection, with the request head it read, to a handler, and records every head.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
      : handler_(std::move(handler)), greeting_(std::move(greeting)), acceptor_(io_) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({boost::asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { run(); });
  }
  ~FakeTarget() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect({boost::asio::ip::address_v4::loopback(), port_}, ec);
    thread_.join();
  }

  unsigned short port() const { return port_; }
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
  void run() {
    while (!stop_) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) continue;
      if (!greeting_.empty()) {
        boost::asio::write(s, boost::asio::buffer(greeting_), ec);
        continue;
      }
      boost::asio::streambuf buf;
      const auto n = boost::asio::read_until(s, buf, "\r\n\r\n", ec);
      if (ec) continue;
      std::string all(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
      const std::string head = all.substr(0, n);
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      handler_(s, head, all.substr(n));
    }
  }

  Handler handler_;
  std::string greeting_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

}  // namespace vardune::testing

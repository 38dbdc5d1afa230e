// A loopback TCP service on a thread of its own, standing in for the user's local service that a
// tunnel forwards to. The visitor's side of an exchange is testing::exchange (serve/loopback.h).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace vardune::testing {

class LocalService {
 public:
  /// kEcho sends back what it reads; kHttp answers each request head with 200 and "hello", then
  /// closes its sending side.
  enum class Kind { kEcho, kHttp, kReply };
  explicit LocalService(Kind kind) : LocalService(kind, "") {}
  /// Answers each connection, once it has sent something, with `reply` and then closes its
  /// sending side: a service that tells a test which tunnel reached it.
  explicit LocalService(std::string reply) : LocalService(Kind::kReply, std::move(reply)) {}
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  LocalService(Kind kind, std::string reply);
  using Socket = boost::asio::ip::tcp::socket;
  void accept();
  void echo(std::shared_ptr<Socket> s);
  void answer(std::shared_ptr<Socket> s, std::shared_ptr<std::string> head);
  void reply(std::shared_ptr<Socket> s);
  void drain(std::shared_ptr<Socket> s);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Kind kind_;
  std::string reply_;
  std::thread thread_;
};

}  // namespace vardune::testing

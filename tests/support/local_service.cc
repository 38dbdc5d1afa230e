#include "support/local_service.h"

#include <array>
#include <boost/asio/write.hpp>

namespace vardune::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

LocalService::LocalService(Kind kind, std::string reply)
    : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), kind_(kind), reply_(std::move(reply)) {
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

LocalService::~LocalService() {
  io_.stop();
  thread_.join();
}

void LocalService::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    auto s = std::make_shared<tcp::socket>(std::move(socket));
    switch (kind_) {
      case Kind::kEcho: echo(s); break;
      case Kind::kHttp: answer(s, std::make_shared<std::string>()); break;
      case Kind::kReply: reply(s); break;
    }
    accept();
  });
}

void LocalService::echo(std::shared_ptr<Socket> s) {
  auto buf = std::make_shared<std::array<char, 4096>>();
  s->async_read_some(asio::buffer(*buf), [this, s, buf](boost::system::error_code ec, std::size_t n) {
    if (ec) return;
    asio::async_write(*s, asio::buffer(buf->data(), n), [this, s](boost::system::error_code ec, std::size_t) {
      if (!ec) echo(s);
    });
  });
}

void LocalService::answer(std::shared_ptr<Socket> s, std::shared_ptr<std::string> head) {
  auto buf = std::make_shared<std::array<char, 4096>>();
  s->async_read_some(asio::buffer(*buf), [this, s, buf, head](boost::system::error_code ec, std::size_t n) {
    if (ec) return;
    head->append(buf->data(), n);
    if (head->find("\r\n\r\n") == std::string::npos) return answer(s, head);
    auto reply = std::make_shared<std::string>("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    asio::async_write(*s, asio::buffer(*reply), [s, reply](boost::system::error_code, std::size_t) {
      boost::system::error_code ignored;
      s->shutdown(tcp::socket::shutdown_send, ignored);
    });
  });
}

void LocalService::reply(std::shared_ptr<Socket> s) {
  auto buf = std::make_shared<std::array<char, 4096>>();
  s->async_read_some(asio::buffer(*buf), [this, s, buf](boost::system::error_code ec, std::size_t) {
    if (ec) return;
    asio::async_write(*s, asio::buffer(reply_), [this, s](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      s->shutdown(tcp::socket::shutdown_send, ec);
      drain(s);
    });
  });
}

// Reads until the visitor is done, so that the socket is not closed under unread data (which
// would turn its end into a reset).
void LocalService::drain(std::shared_ptr<Socket> s) {
  auto buf = std::make_shared<std::array<char, 4096>>();
  s->async_read_some(asio::buffer(*buf), [this, s, buf](boost::system::error_code ec, std::size_t) {
    if (!ec) drain(s);
  });
}

}  // namespace vardune::testing

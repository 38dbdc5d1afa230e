#include "support/local_service.h"

#include <array>
#include <boost/asio/write.hpp>

namespace vardune::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

LocalService::LocalService(Kind kind) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), kind_(kind) {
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
    kind_ == Kind::kEcho ? echo(s) : answer(s, std::make_shared<std::string>());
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

}  // namespace vardune::testing

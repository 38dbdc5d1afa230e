/*
 * Builds LocalService's handlers on TcpService: kHttp waits for a whole request head and answers
 * with a fixed 200 "hello" whatever the path, kEcho runs echo, and a reply string goes out after
 * the connection's first read. Each answering handler shuts down its sending side, then drains, so
 * the peer sees a clean end rather than a reset.
 */
#include "support/local_service.h"

namespace vardune::testing {

namespace {

// Reads until the peer is done, so that the socket is not closed under unread data (which would
// turn its end into a reset).
asio::awaitable<void> drain(tcp::socket& socket) {
  char buffer[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> answer_hello(tcp::socket socket) {
  if (!co_await read_request_head(socket)) co_return;
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(answer), kTuple);
  if (ec) co_return;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  co_await drain(socket);
}

TcpService::Handler replying(std::string reply) {
  return [reply = std::move(reply)](tcp::socket socket) -> asio::awaitable<void> {
    char buffer[4096];
    // One read of any size is enough, so a visitor that sends a single byte already gets the whole
    // reply.
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) co_return;
    std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(reply), kTuple);
    if (ec) co_return;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    co_await drain(socket);
  };
}

}  // namespace

LocalService::LocalService(Kind kind)
    : service_(kind == Kind::kHttp ? TcpService::Handler(answer_hello) : [](tcp::socket socket) -> asio::awaitable<void> {
        co_await echo(socket);
      }) {}

LocalService::LocalService(std::string reply) : service_(replying(std::move(reply))) {}

}  // namespace vardune::testing

// Loopback services that stand in for the user's local service a tunnel forwards to (an HTTP
// responder, echo servers, bulk senders), and blocking visitor helpers. Each service runs on an
// io_context and thread of its own, listens on 127.0.0.1 (port 0 unless told) and stops when
// destroyed. The visitor's side of an exchange through a tunnel is testing::exchange
// (serve/loopback.h).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/as_tuple.h"
#include "support/socket_timeout.h"
#include "support/tls_cert.h"

namespace vardune::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

/// A TCP service: `handler` runs as a coroutine per accepted connection.
class TcpService {
 public:
  using Handler = std::function<asio::awaitable<void>(tcp::socket)>;

  explicit TcpService(Handler handler) : handler_(std::move(handler)), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TcpService() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io_, handler_(std::move(socket)), asio::detached);
    }
  }

  asio::io_context io_;
  Handler handler_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

/// A request's head, up to and including its blank line (and whatever came with it); nothing when
/// the connection ends first.
inline asio::awaitable<std::optional<std::string>> read_request_head(tcp::socket& socket) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) co_return std::nullopt;
    head.append(buffer, n);
  }
  co_return head;
}

/// Answers one HTTP request per connection with 200 and "hello from {path}", then closes.
inline asio::awaitable<void> http_hello(tcp::socket socket) {
  const std::optional<std::string> read = co_await read_request_head(socket);
  if (!read) co_return;
  const std::string& head = *read;
  char buffer[4096];
  const auto first = head.find(' ');
  const auto path = head.substr(first + 1, head.find(' ', first + 1) - first - 1);
  const std::string body = "hello from " + path;
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body;
  co_await asio::async_write(socket, asio::buffer(answer), kTuple);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  // Wait for the visitor to finish before the socket goes.
  while (true) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) co_return;
  }
}

/// What a plain http server sends back for anything it cannot read as a request, such as the
/// bytes of a TLS greeting: an error page, then the end of the connection.
inline asio::awaitable<void> http_bad_request(tcp::socket socket) {
  char buffer[4096];
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
  if (ec) co_return;
  const std::string answer =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
      "Bad Request";
  co_await asio::async_write(socket, asio::buffer(answer), kTuple);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

/// Sends back whatever arrives; shuts its side down after the peer's end of data.
template <class Stream>
asio::awaitable<void> echo(Stream& stream) {
  char buffer[65536];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kTuple);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(buffer, n), kTuple);
      if (wec) co_return;
    }
    if (ec) co_return;
  }
}

/// The byte at `i` of the bulk pattern (not periodic over 64 KiB, so a misplaced chunk shows).
inline char pattern_byte(std::uint64_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

/// FNV-1a, enough to tell two 100 MiB transfers apart.
struct Checksum {
  std::uint64_t h = 1469598103934665603ull;
  std::uint64_t bytes = 0;
  void add(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      h ^= static_cast<unsigned char>(p[i]);
      h *= 1099511628211ull;
    }
    bytes += n;
  }
  static Checksum of_pattern(std::uint64_t total) {
    Checksum c;
    std::string block;
    for (std::uint64_t off = 0; off < total; off += block.size()) {
      block.resize(std::min<std::uint64_t>(65536, total - off));
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = pattern_byte(off + i);
      c.add(block.data(), block.size());
    }
    return c;
  }
  bool operator==(const Checksum&) const = default;
};

/// Fills `out` with the pattern from offset `off`.
inline void fill_pattern(std::string& out, std::uint64_t off) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = pattern_byte(off + i);
}

/// A UDP service that echoes every datagram to its sender, after `prefix`; on `port` when given
/// (a target that serves TCP and UDP on one port).
class UdpEcho {
 public:
  explicit UdpEcho(std::uint16_t port = 0, std::string prefix = "")
      : prefix_(std::move(prefix)), socket_(io_, {asio::ip::address_v4::loopback(), port}) {
    port_ = socket_.local_endpoint().port();
    asio::co_spawn(io_, loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~UdpEcho() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  /// Datagrams that reached the service so far.
  int received() const { return received_.load(); }

 private:
  asio::awaitable<void> loop() {
    char buffer[65536];
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), from, kTuple);
      if (ec) co_return;
      ++received_;
      const std::string answer = prefix_ + std::string(buffer, n);
      co_await socket_.async_send_to(asio::buffer(answer), from, kTuple);
    }
  }
  std::string prefix_;
  std::atomic<int> received_{0};
  asio::io_context io_;
  udp::socket socket_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

/// A TLS service with a fresh self-signed certificate; `talk` has each connection once its
/// handshake is done.
class TlsService {
 public:
  using Talk = std::function<asio::awaitable<void>(asio::ssl::stream<tcp::socket>&)>;
  explicit TlsService(Talk talk) : ssl_(asio::ssl::context::tls_server), talk_(std::move(talk)) {
    if (!fake::load_self_signed_cert(ssl_)) std::abort();
    service_.emplace([this](tcp::socket socket) { return serve(std::move(socket)); });
  }
  std::uint16_t port() const { return service_->port(); }

 private:
  asio::awaitable<void> serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> tls(std::move(socket), ssl_);
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;
    co_await talk_(tls);
  }
  asio::ssl::context ssl_;
  Talk talk_;
  std::optional<TcpService> service_;
};

/// A TLS echo service with a fresh self-signed certificate.
class TlsEcho : public TlsService {
 public:
  TlsEcho() : TlsService([](asio::ssl::stream<tcp::socket>& tls) { return echo(tls); }) {}
};

/// The common local services by kind, for tests that only need one to be there.
class LocalService {
 public:
  /// kEcho sends back what it reads; kHttp answers each request head with 200 and "hello", then
  /// closes its sending side.
  enum class Kind { kEcho, kHttp };
  explicit LocalService(Kind kind);
  /// Answers each connection, once it has sent something, with `reply` and then closes its
  /// sending side: a service that tells a test which tunnel reached it.
  explicit LocalService(std::string reply);

  std::uint16_t port() const { return service_.port(); }

 private:
  TcpService service_;
};

// ---- blocking visitors ------------------------------------------------------------------------

/// A connected client socket whose reads give up after `timeout`.
inline tcp::socket visitor(asio::io_context& io, std::uint16_t port,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  set_socket_timeouts(s, timeout);
  return s;
}

/// A UDP socket on 127.0.0.1 whose receives give up after `timeout`.
inline udp::socket udp_client(asio::io_context& io, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  set_socket_timeouts(s, timeout);
  return s;
}

/// Reads until the end of data or an error; `how` gets the error (eof for a clean end).
inline std::string read_all(tcp::socket& s, boost::system::error_code& how) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const auto n = s.read_some(asio::buffer(buffer), how);
    out.append(buffer, n);
    if (how) return out;
  }
}

/// One HTTP/1.1 GET through `port`; the whole answer, head and body.
inline std::string http_get(std::uint16_t port, const std::string& path) {
  asio::io_context io;
  auto s = visitor(io, port);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(request));
  boost::system::error_code how;
  return read_all(s, how);
}

/// Closes with a TCP reset (the peer sees an aborted connection).
inline void abort_socket(tcp::socket& s) {
  s.set_option(asio::socket_base::linger(true, 0));
  s.close();
}

}  // namespace vardune::testing

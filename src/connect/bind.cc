#include "connect/bind.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "base/ip_text.h"
#include "connect/events.h"

namespace vardune::connect {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) return std::nullopt;

  if (text.starts_with('[')) {
    const auto address = parse_ipv6(host);
    if (!address) return std::nullopt;
    return tcp::endpoint(*address, port);
  }
  const auto address = parse_ipv4(host);
  if (!address) return std::nullopt;
  return tcp::endpoint(*address, port);
}

namespace {

struct Attempt {
  std::optional<tcp::acceptor> listener;
  std::optional<udp::socket> socket;
  std::uint16_t port = 0;  // the port that was, or would have been, bound
  boost::system::error_code failure;  // why a half did not bind (the TCP half's when both failed)
};

// Both halves are always attempted, so that the one that did bind is held while the resolver
// is asked (and released afterwards with the attempt).
Attempt try_bind(const asio::any_io_executor& executor, const tcp::endpoint& at) {
  Attempt attempt;
  attempt.port = at.port();
  boost::system::error_code ec;
  tcp::acceptor listener(executor);
  listener.open(at.protocol(), ec);
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(at, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) {
    attempt.port = listener.local_endpoint(ec).port();
    if (!ec) attempt.listener.emplace(std::move(listener));
  }
  attempt.failure = ec;

  const udp::endpoint udp_at(at.address(), attempt.port);
  udp::socket socket(executor);
  socket.open(udp_at.protocol(), ec);
  if (!ec) socket.bind(udp_at, ec);
  if (!ec) attempt.socket.emplace(std::move(socket));
  if (!attempt.failure) attempt.failure = ec;
  return attempt;
}

// Another program's socket holds the port. Windows refuses a bind beside a socket that holds its
// port for itself alone (as servers there commonly ask, and as wine answers for any socket on the
// port) as access denied, not as in use: another port mends it all the same.
bool port_taken(const boost::system::error_code& ec) {
  if (ec == asio::error::address_in_use) return true;
#ifdef _WIN32
  return ec == asio::error::access_denied;
#else
  return false;
#endif
}

// A failure that another port cannot mend.
Error bind_failure(const std::string& bind, std::uint16_t port, const boost::system::error_code& ec) {
  if (ec == boost::system::errc::address_not_available) {
    return Error(quoted_for_message(bind) + " is not an address of this machine")
        .with_hint("Give one of its own addresses, such as `--bind 127.0.0.1`");
  }
  const std::string where = "port " + std::to_string(port) + " on " + bind;
  // Ports below 1024 without the right to bind them (Linux).
  if (ec == asio::error::access_denied) {
    return Error("This program may not use " + where, Error::from_code(ec)).with_hint("Choose another port with `--port`");
  }
  return Error("Could not bind " + where, Error::from_code(ec));
}

}  // namespace

Result<LocalSide> bind_local(const asio::any_io_executor& executor, const std::string& bind, std::uint16_t port,
                             const PortResolver* resolver) {
  for (;;) {
    const auto at = parse_socket_address(bind + ":" + std::to_string(port));
    if (!at) return Error("Invalid bind address " + bind);
    Attempt attempt = try_bind(executor, *at);
    if (attempt.listener && attempt.socket) {
      return LocalSide{std::move(*attempt.listener), std::move(*attempt.socket), attempt.port};
    }
    if (!port_taken(attempt.failure)) return bind_failure(bind, attempt.port, attempt.failure);
    if (!resolver || !*resolver) return PortInUse{attempt.port, bind}.to_error();
    Result<std::uint16_t> next = (*resolver)(attempt.port);
    if (!next) return std::move(next).error();
    port = *next;
  }
}

}  // namespace vardune::connect

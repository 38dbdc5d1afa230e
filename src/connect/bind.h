// The local side of a joined share: one TCP listener and one UDP socket on the same address and
// port, bound together. When either half finds the port in use, a resolver (the command line's
// prompt) may name another port to try, as often as it likes; any other failure ends the bind,
// since another port would not mend it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vardune::connect {

/// Asked, on the caller's thread, for the port to try after `failed` could not be bound; an
/// error ends the run with that error. The command line's resolver prompts the user.
using PortResolver = std::function<Result<std::uint16_t>(std::uint16_t failed)>;

/// "ADDRESS:PORT" as a socket address: a dotted IPv4 address, or an IPv6 address in square
/// brackets (with an optional "%scope"); host names are refused.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

struct LocalSide {
  boost::asio::ip::tcp::acceptor listener;
  boost::asio::ip::udp::socket socket;
  /// The port both are bound to.
  std::uint16_t port = 0;
};

/// Binds both halves on `bind` (an IP address literal, IPv6 in brackets) and `port`. Port 0
/// lets the system choose the TCP port and binds UDP on the same one. Errors: "Invalid bind
/// address {bind}"; PortInUse (events.h) when a half finds the port in use and there is no
/// `resolver`; the resolver's own error; "\"{bind}\" is not an address of this machine" (with a
/// hint); "This program may not use port {port} on {bind}: {reason}" (with a hint) when the
/// system refuses the port; otherwise "Could not bind port {port} on {bind}: {reason}". A half
/// that did bind is released before the next try.
Result<LocalSide> bind_local(const boost::asio::any_io_executor& executor, const std::string& bind,
                             std::uint16_t port, const PortResolver* resolver);

}  // namespace vardune::connect

// Turning a local target into a connected TCP socket: resolve the host, then try each address
// in the resolver's order, each under its own time-out. Used for every forwarded stream, by the
// local router for every request it passes on, and by the desktop's probe of a running target.
// Neither call starts TLS: callers do that on the returned socket when the target asks for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <span>
#include <vector>

#include "base/result.h"
#include "spec/spec.h"

namespace vardune::tcp {

/// How long one address may take to accept a TCP connection.
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};

/// The addresses of `target`, in the resolver's order, never empty. An IPv4 or IPv6 literal
/// gives that one address without a lookup. Errors: the resolver's own (no context added), or
/// "Could not resolve {host}" when the lookup succeeds with no address.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve_target(const spec::TargetAddr& target);

/// Connects to the first address of `addresses` that accepts within `per_address`, trying them
/// in order; TCP_NODELAY is requested on the result. Errors: the last address's failure (the
/// system's connect error, or "connect timed out"), or "no address to connect to" for an empty
/// list. The caller keeps `addresses` alive until this completes.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_target(
    std::span<const boost::asio::ip::tcp::endpoint> addresses, std::chrono::milliseconds per_address = kConnectTimeout);

}  // namespace vardune::tcp

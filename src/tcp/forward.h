// Stream forwarding: what happens to each stream the relay opens on an owner's tunnel, and the
// byte bridge that the joiner side reuses for its local connections.
//
// Nothing here reports to the user: a stream that cannot be served is reset or closed and the
// error is dropped (the relay reports each connection's outcome in its own messages).
//
// How each end sees the other go (both with and without shaping):
//   - the peer sends CLOSE: the local write side is shut down (an orderly end of data);
//   - the peer resets, the relay connection ends, or the peer overruns the window: the local
//     connection is closed at once with a TCP reset (SO_LINGER 0), so that the local program sees
//     an aborted transfer as an error; also while a write waits for a local program that has
//     stopped reading, and during the TLS handshake with an https target;
//   - the local side ends its data: CLOSE (after every queued chunk when shaped);
//   - the local side fails (read error, e.g. a TCP reset): RESET (after the queued chunks when
//     shaped), never an orderly CLOSE;
//   - the program ends (an error, Ctrl+C) while the connection is open: the local connection is
//     reset, whoever closes it (a task torn down with the runtime, or the system as the process
//     exits), unless the peer's CLOSE had already ended our data in order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "mux/mux.h"
#include "spec/spec.h"
#include "tcp/connect_target.h"
#include "tls/tls.h"

namespace vardune::tcp {

/// Time limits of forwarding; tests shorten them.
struct ForwardOptions {
  /// Per resolved address of the target.
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  /// The whole TLS handshake with an https target, counted from the TCP connection.
  std::chrono::milliseconds tls_timeout{10'000};
  /// A datagram stream ends after this long without a datagram either way.
  std::chrono::milliseconds udp_idle{60'000};
};

/// Largest single read from the local connection (and so the largest chunk sent at once).
inline constexpr std::size_t kReadBuffer = 65536;
/// Receive buffer of the local UDP socket (a datagram's payload is at most 65,535 bytes).
inline constexpr std::size_t kDatagramBuffer = 65535;

/// Closes `local` at once with a TCP reset (SO_LINGER 0), never a FIN: the local program sees an
/// aborted connection, not a complete (perhaps empty) answer. Operations pending on it end with
/// an error. Does nothing to a closed socket.
void reset_connection(boost::asio::ip::tcp::socket& local);

/// Makes every later close of `local` a reset, whoever closes it and however (its task, a task
/// torn down with the runtime, the system as the process exits), until a bridge ends its data in
/// order. Call it as soon as the connection exists: one that the program drops without a word must
/// not look like a finished answer to the program at the other end.
void reset_when_dropped(boost::asio::ip::tcp::socket& local);

/// Serves one stream the relay opened: a "udp" stream is relayed as datagrams to the first
/// resolved address of `target`; any other protocol is a byte stream bridged to a TCP
/// connection (TLS over it when `target.tls`). Runs until the forwarding is over; the session
/// spawns it detached, one per stream. A target that cannot be reached resets the stream.
boost::asio::awaitable<void> serve_stream(mux::Stream stream, mux::OpenMeta meta, spec::TargetAddr target,
                                          spec::Shaping shaping, ForwardOptions options = {});

/// Copies bytes both ways between a connected local connection and a stream until both
/// directions have ended, then closes the local connection (with a reset unless the peer's CLOSE
/// ended our data in order) and releases the stream. With any shaping setting the traffic goes
/// through the shaper (shape/shaper.h) in both directions; pass a default `Shaping` for a plain
/// copy (the joiner side always does).
boost::asio::awaitable<void> bridge_tcp_stream(boost::asio::ip::tcp::socket local, mux::Stream stream,
                                               spec::Shaping shaping);
boost::asio::awaitable<void> bridge_tcp_stream(tls::TlsStream local, mux::Stream stream, spec::Shaping shaping);

}  // namespace vardune::tcp

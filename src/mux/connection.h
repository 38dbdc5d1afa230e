// A relay connection: one websocket to `<server>/@vardune/ws` carrying JSON control messages in
// text messages and multiplexed streams in binary ones (see mux/mux.h).
//
//   auto conn = co_await mux::connect(mux::relay_ws_url(server), token, accept_invalid_certs);
//   if (!conn) co_return std::move(conn).error();
//   Status sent = co_await conn->mux->send_json(tunnel::hello_message("owner", token));
//   auto hello = co_await mux::expect(conn->control, "hello");
//
// Three tasks serve each connection: a writer (the only writer of the websocket, draining the
// outgoing queue in order), a keepalive ({"type":"ping"} every 20 s) and a reader (answers pings,
// feeds the control queue and the streams, declares the connection lost after 60 s of silence, or
// of output that waits and does not move).
// When the connection ends, both receivers below end (after what is already queued) and every
// stream gets Reset. End it yourself with `mux->close()`; releasing every handle on the `Mux`
// closes it too.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/result.h"
#include "mux/mux.h"

namespace vardune::mux {

/// A live relay connection as handed to a session.
struct Connection {
  std::shared_ptr<Mux> mux;
  /// Control messages in arrival order: JSON objects with a string "type" other than ping/pong.
  /// Holds 64; while it is full the reader reads nothing. Dropping it ends the connection at the
  /// next control message.
  Receiver<nlohmann::json> control;
  /// Streams the relay opened, already registered (their frames are being collected). Holds 64;
  /// dropping it ends the connection at the next OPEN.
  Receiver<IncomingStream> incoming;
};

/// Opens the websocket at `url` ("ws://" or "wss://", from mux::relay_ws_url) and starts the
/// connection's tasks. With a `token` (also an empty one) the handshake carries the header
/// "authorization: Bearer <token>". TLS checks the relay's certificate against the system's
/// trusted roots unless `accept_invalid_certs`. The whole set-up is bounded by
/// `options.connect_timeout`; cancelling the call (e.g. racing it against a stop signal) closes
/// whatever was opened. Errors: "Invalid server URL" (cause: the parser's text), "failed to parse
/// header value", "Could not connect to <url>: <reason>".
boost::asio::awaitable<Result<Connection>> connect(std::string url, std::optional<std::string> token,
                                                   bool accept_invalid_certs, MuxOptions options = {});

/// Waits for the next control message and returns it when its "type" is `expected`. Fails with
/// "Connection closed by server" when the queue ends, "<message> (<code>)" for an "error" message
/// (missing members read "unknown error" and "error"; the code is the error's server_code()),
/// and "Unexpected message from server: <type>" otherwise. The message is consumed in every case.
boost::asio::awaitable<Result<nlohmann::json>> expect(Receiver<nlohmann::json>& control, std::string expected);

/// Ends a connection this side is done with: {"type":"bye"} first when `say_bye`, then the
/// websocket Close (Mux::close). Given up after `limit`, the connection then dropped, so that a
/// relay that stopped reading cannot hold up the end.
boost::asio::awaitable<void> say_goodbye(std::shared_ptr<Mux> mux, bool say_bye, std::chrono::milliseconds limit);

}  // namespace vardune::mux

// The life of one joined share (`vardune connect`, and the desktop's connect page): parse the
// link, join the share on a fresh relay connection, bind the local port (TCP and UDP), forward
// local traffic through the relay to the owner's target, and join again with a doubling
// back-off when the relay connection is lost, while the local port stays bound.
//
//   auto [events_tx, events] = unbounded_channel<connect::ConnectEvent>();
//   Status s = co_await connect::run_connect({.link = link, .port_in_use = ask}, events_tx, stop);
//
// What a caller may rely on:
//   - an error is returned only for a bad link, unreadable settings, a failed first join (never
//     retried), a local port that cannot be bound (bind_local's errors, connect/bind.h), or a
//     join after a loss answered "(not_found)" or "(invalid_code)" for the seventh time;
//   - a stop before the first join has completed ends successfully with no event after
//     Connecting; a later stop says "bye" to the server (at most 5 s) and ends with Stopped;
//   - the server's "bye" ends the run successfully with Disconnected;
//   - the event sender is released when the run returns; events whose receiver is gone are dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/result.h"
#include "connect/bind.h"
#include "connect/events.h"
#include "connect/forward.h"
#include "mux/connection.h"
#include "signals/stop.h"

namespace vardune::connect {

/// What the user asked for: the first five arguments of a joined share.
struct ConnectOptions {
  /// The share link or bare share code as given.
  std::string link;
  /// The local address: an IP address literal, IPv6 in square brackets.
  std::string bind = "127.0.0.1";
  /// A relay server URL that beats the one in the link (the command line's --server).
  std::optional<std::string> server;
  /// Asked for another port when the local port is in use; without one the run ends
  /// with PortInUse. The command line passes its prompt, the desktop window none.
  PortResolver port_in_use;
  /// The local port; absent means the port that the server names in "joined".
  std::optional<std::uint16_t> port;
};

/// Time-outs of a joined share; tests shorten them.
struct ConnectTimings {
  /// One step of the back-off: waits are 1, 2, 4, ... 30 of these (reported in seconds).
  std::chrono::milliseconds backoff_unit{1000};
  /// Saying goodbye ("bye" and the websocket Close) gives up after this long.
  std::chrono::milliseconds goodbye_timeout{5000};
  FlowTimings flows;
  mux::MuxOptions mux;
};

/// A joined share's relay connection.
struct Joined {
  std::shared_ptr<mux::Mux> mux;
  Receiver<mux::IncomingStream> streams;
  Receiver<nlohmann::json> control;
  /// The port that the server named: the local port unless the user chose one.
  std::uint16_t port = 0;
  /// Whether the owner was online.
  bool online = true;
};

/// Opens a relay connection without a device token, says "hello" as a joiner and joins the
/// share `code`. Errors: the connection's, the server's "<message> (<code>)", "Unexpected
/// message from server: <type>", "Connection closed by server", "joined without port". On any
/// failure the connection is closed.
boost::asio::awaitable<Result<Joined>> join(std::string url, std::string code, bool accept_invalid_certs,
                                            mux::MuxOptions options = {});

/// Runs the joined share until the stop signal, the server's "bye", or a failure that retrying
/// cannot mend (see the top of this file).
boost::asio::awaitable<Status> run_connect(ConnectOptions options, UnboundedSender<ConnectEvent> events,
                                           signals::StopSignal stop, ConnectTimings timings = {});

}  // namespace vardune::connect

// The life of one owner tunnel: register it with the relay, serve the relay's streams and
// messages, register again after every lost connection, and report it all as TunnelEvent values.
//
// Callers (the foreground runner of `http`/`serve`/`tcp`, the headless runner of `start`, the
// desktop's tunnel task) run tunnel::prepare_local first and pass its spec and target here:
//
//   auto local = co_await tunnel::prepare_local(spec);         // report an error and stop
//   auto [events_tx, events] = unbounded_channel<tunnel::TunnelEvent>();
//   auto result = co_await tunnel::run_session(local->spec, local->target, events_tx, stop);
//   local->server_task.abort();
//
// What a caller may rely on:
//   - an error is returned only before the first Online (settings, credentials, the first
//     registration: never retried), as "Server error: {message}" when the relay reports an error,
//     or when a re-registration fails with one of "(unauthorized)", "(invalid_name)",
//     "(name_taken)", "(name_reserved)", "(quota_exceeded)" (the failure's own sentence);
//   - a session ended by the stop signal returns success; the last event before a successful
//     return is Closed or Ended whenever the tunnel had been online, and a stop before the
//     first Online ends with no event after Connecting;
//   - a lost connection gives Reconnecting (no error, 1 s) and further Reconnecting events with
//     the failure and the doubled wait (up to 30 s) until Reconnected (same tunnel id) or
//     Replaced (a new tunnel: new URL and share code);
//   - the session drops its event sender when it returns; events to a receiver that is gone are
//     dropped and the session carries on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "base/channel.h"
#include "base/result.h"
#include "mux/mux.h"
#include "signals/stop.h"
#include "spec/spec.h"
#include "tcp/forward.h"
#include "tunnel/events.h"

namespace vardune::tunnel {

/// Every time limit of a session; tests shorten them.
struct SessionOptions {
  /// The length of one back-off step: waits are 1, 2, 4, ... 30 of these (reported in seconds),
  /// each taken as a random part between half and all of it (see Backoff).
  std::chrono::milliseconds backoff_unit{1000};
  /// Saying goodbye ("bye" and the websocket Close) gives up after this long, so that a stuck
  /// relay cannot hold up the end of the program.
  std::chrono::milliseconds goodbye_timeout{5000};
  mux::MuxOptions mux;
  tcp::ForwardOptions forward;
};

/// Runs the tunnel until the stop signal, the relay's "bye" or "error", or a registration
/// failure that retrying cannot mend. Settings and credentials come from config::load and
/// config::credentials. Every stream the relay opens is forwarded to `target` with the tunnel spec's
/// shaping, by a task of its own that the session neither waits for nor cancels.
boost::asio::awaitable<Status> run_session(spec::TunnelSpec spec, spec::TargetAddr target, UnboundedSender<TunnelEvent> events,
                                           signals::StopSignal stop, SessionOptions options = {});

}  // namespace vardune::tunnel

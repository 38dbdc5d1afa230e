// The foreground runner of `vardune http`, `serve` and `tcp`: one tunnel, followed on the
// console until it ends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/channel.h"
#include "base/result.h"
#include "spec/spec.h"
#include "tunnel/events.h"

namespace vardune::main {

/// Checks that the device is linked, prepares the local side, then runs the session with its
/// front-end until the session ends (Ctrl+C stops it gracefully). The session's error, if any,
/// is the result, returned only after every line of the front-end is out. `plain` is `--plain`.
boost::asio::awaitable<Status> run_tunnels(spec::TunnelSpec spec, bool plain);

/// The background release check of a run: posts UpdateAvailable when a newer release exists,
/// then releases its sender (the front-end ends only once it has).
boost::asio::awaitable<void> post_update_check(UnboundedSender<tunnel::TunnelEvent> events);

}  // namespace vardune::main

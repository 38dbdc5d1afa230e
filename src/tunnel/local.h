// The local side of a tunnel, made ready before its session starts: one plain address that
// every stream is forwarded to. An address target is used as it is; a folder gets a static file
// server on 127.0.0.1, and routes get the local router on 127.0.0.1 in front of their targets.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/result.h"
#include "base/task.h"
#include "spec/spec.h"

namespace vardune::tunnel {

/// A prepared local side.
struct LocalSide {
  /// The input spec with its target replaced by Address(`target`): hand this to run_session.
  spec::TunnelSpec spec;
  /// Where every stream goes.
  spec::TargetAddr target;
  /// The target as the user gave it (spec::target_text), shown after "forwards to"; never
  /// the loopback port of a local server.
  std::string display;
  /// The file server's or router's accept task; empty for an address target. The caller holds
  /// it while the session runs and aborts it after run_session has returned, whatever the outcome.
  Task server_task;
};

/// Prepares `spec`'s target. Runs on the runtime (servers are spawned on the current executor).
/// A folder with kind "tcp" fails with "`vardune tcp` needs a port or host:port, not a
/// directory" before anything starts; errors of the file server and the router are returned
/// unchanged, and nothing is left running after an error.
boost::asio::awaitable<Result<LocalSide>> prepare_local(spec::TunnelSpec spec);

}  // namespace vardune::tunnel

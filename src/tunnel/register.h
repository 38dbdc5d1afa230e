// The owner's handshake: a fresh relay connection, "hello", "register", and the relay's
// "registered" answer. The session runner calls it when a tunnel starts and after every lost
// connection (with the previous resume token and share code, so the relay can give the same
// tunnel back).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/result.h"
#include "mux/connection.h"
#include "mux/mux.h"
#include "spec/spec.h"
#include "tunnel/info.h"

namespace vardune::tunnel {

/// A registered tunnel's live connection and what the relay granted. The holder owns the
/// connection: it reads `control` and `streams` itself and ends the connection with
/// `mux->close()` (releasing every handle closes it too).
struct Registration {
  std::shared_ptr<mux::Mux> mux;
  Receiver<nlohmann::json> control;
  /// Streams the relay opened, possibly already before "registered" arrived.
  Receiver<mux::IncomingStream> streams;
  TunnelInfo info;
  /// Resumes this tunnel at the next registration.
  std::string resume_token;
};

/// Registers `spec` forwarding to `target` on a new connection to `url` (mux::relay_ws_url
/// of the server). `token` goes into the connection's "authorization" header and the "hello".
/// `resume` and `share` come from the previous registration of the same tunnel (none at first).
/// Errors: those of mux::connect; "connection closed"; "Connection closed by server";
/// "{message} ({code})" for a relay "error"; "Unexpected message from server: {type}" (any other
/// message while waiting, even a "request"); "registered without id" and "registered without
/// resume token". The codes in parentheses, e.g. "(unauthorized)", are what callers test.
/// At most OpeningGate::kProcessLimit connections of the process are being opened at once; the
/// others wait their turn first. No time-out of its own besides the opening's: cancel the call
/// to give up; nothing is left open then.
/// (`register` is a keyword, hence the name.)
boost::asio::awaitable<Result<Registration>> register_tunnel(std::string url, std::optional<std::string> token,
                                                             bool accept_invalid_certs, spec::TunnelSpec spec,
                                                             spec::TargetAddr target, std::optional<std::string> resume,
                                                             std::optional<std::string> share,
                                                             mux::MuxOptions options = {});

}  // namespace vardune::tunnel

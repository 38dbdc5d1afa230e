// What a joined share reports to its front-end (the command line's printer or the desktop's
// connect page), and the error of a local port that cannot be bound.
//
// Order within one run: Connecting, then Forwarding once the local port is bound, then any
// number of Reconnecting / Reconnected, and last Stopped or Disconnected. A run stopped before
// its first join has completed sends nothing after Connecting.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "base/error.h"

namespace vardune::connect {

struct ConnectEvent {
  /// Link parsed and settings loaded; the first join is under way.
  struct Connecting {
    bool operator==(const Connecting&) const = default;
  };
  /// The local listener and socket are bound.
  struct Forwarding {
    /// The bind address as the user gave it.
    std::string local;
    /// The port actually bound.
    std::uint16_t port = 0;
    /// The share's name.
    std::string remote;
    /// Whether the owner was online at the first join.
    bool online = true;
    bool operator==(const Forwarding&) const = default;
  };
  /// The relay connection was lost (no error) or a join after a loss failed (its message);
  /// the next attempt follows after `retry_secs`.
  struct Reconnecting {
    std::optional<std::string> error;
    std::uint64_t retry_secs = 0;
    bool operator==(const Reconnecting&) const = default;
  };
  /// Joined again after a loss; the local port stays as it was.
  struct Reconnected {
    bool operator==(const Reconnected&) const = default;
  };
  /// Ended by the stop signal after the share had been joined.
  struct Stopped {
    bool operator==(const Stopped&) const = default;
  };
  /// The server ended the share with "bye".
  struct Disconnected {
    std::string reason;
    bool operator==(const Disconnected&) const = default;
  };

  std::variant<Connecting, Forwarding, Reconnecting, Reconnected, Stopped, Disconnected> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const ConnectEvent&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ConnectEvent& event);

/// A local port that cannot be bound for TCP or UDP. It travels as the run's `Error` (message
/// "Port {port} is already in use on {bind}"); callers that want the port back, like the
/// desktop window, read it with PortInUse::from.
struct PortInUse {
  std::uint16_t port = 0;
  /// The bind address as the user gave it.
  std::string bind;

  std::string message() const;
  Error to_error() const;
  /// The record carried by `error`, when it is a port-in-use error.
  static std::optional<PortInUse> from(const Error& error);
  bool operator==(const PortInUse&) const = default;
};

/// Debug form: PortInUse { port: 8080, bind: "127.0.0.1" }.
std::ostream& operator<<(std::ostream& out, const PortInUse& value);

}  // namespace vardune::connect

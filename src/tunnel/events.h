// What a tunnel session reports to its front-end (plain printer, dashboard, headless printer,
// desktop forwarder), and the reading of the relay's control messages that produce it.
//
// A session sends TunnelEvent values on an unbounded channel that the front-end drains; the
// channel ends when the session (and every other sender, such as the release check) is gone.
// Order within one session: Connecting, then Online, then any mix of Request, Connection, Access,
// Reconnecting / Reconnected / Replaced, and last Closed or Ended whenever the tunnel had been
// online. UpdateAvailable is never sent by a session; the foreground runner's release check
// sends it on the same channel.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tunnel/info.h"

namespace vardune::tunnel {

/// One finished request as the relay reports it ("request" message).
struct RequestLog {
  /// The relay's kind of request; "ws" marks a websocket.
  std::string kind;
  std::string method;
  std::string path;
  std::uint16_t status = 0;
  /// Milliseconds.
  std::uint64_t duration = 0;
  /// The visitor's address.
  std::string ip;
  std::optional<std::string> country;
  /// The visitor's network organisation.
  std::optional<std::string> org;
  std::vector<std::string> flags;
  bool operator==(const RequestLog&) const = default;
};

/// One connection opening or closing as the relay reports it ("connection" message).
struct ConnectionLog {
  /// "name info", "name", " info" or "" from the message's "detail"; absent without one.
  std::optional<std::string> label;
  std::string key;
  /// True for an opening, false for a closing.
  bool open = false;
  std::string protocol;
  std::string ip;
  std::optional<std::string> country;
  std::optional<std::string> org;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  /// Milliseconds.
  std::uint64_t duration = 0;
  /// Why the connection closed.
  std::optional<std::string> reason;
  bool operator==(const ConnectionLog&) const = default;
};

/// One report of a tunnel session. `value` holds exactly one of the nested records; the
/// variant's alternatives are in the documented order, so index() is stable.
struct TunnelEvent {
  /// Settings resolved, first registration under way.
  struct Connecting {
    bool operator==(const Connecting&) const = default;
  };
  /// The first registration succeeded.
  struct Online {
    TunnelInfo info;
    bool operator==(const Online&) const = default;
  };
  /// Registered again after a loss, and the relay gave the same tunnel back.
  struct Reconnected {
    TunnelInfo info;
    bool operator==(const Reconnected&) const = default;
  };
  /// Registered again after a loss, but as a new tunnel (new URL and share code).
  struct Replaced {
    TunnelInfo info;
    bool operator==(const Replaced&) const = default;
  };
  struct Request {
    RequestLog log;
    bool operator==(const Request&) const = default;
  };
  struct Connection {
    ConnectionLog log;
    bool operator==(const Connection&) const = default;
  };
  /// The relay's new description of who may use the tunnel.
  struct Access {
    std::string text;
    bool operator==(const Access&) const = default;
  };
  /// The connection was lost or a re-registration failed; the next attempt follows after
  /// `retry_secs` seconds. `error` is the failure's text (none right after a loss).
  struct Reconnecting {
    std::optional<std::string> error;
    std::uint64_t retry_secs = 0;
    bool operator==(const Reconnecting&) const = default;
  };
  /// A newer release exists (sent by the release check, not by the session).
  struct UpdateAvailable {
    std::string version;
    bool operator==(const UpdateAvailable&) const = default;
  };
  /// The stop signal ended a tunnel that had been online.
  struct Closed {
    bool operator==(const Closed&) const = default;
  };
  /// The relay ended the tunnel with "bye"; `reason` is its text.
  struct Ended {
    std::string reason;
    bool operator==(const Ended&) const = default;
  };

  using Value = std::variant<Connecting, Online, Reconnected, Replaced, Request, Connection, Access, Reconnecting,
                             UpdateAvailable, Closed, Ended>;
  Value value;

  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, TunnelEvent> && std::is_constructible_v<Value, T &&>)
  TunnelEvent(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit, so that `send(Closed{})` reads well
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const TunnelEvent&) const = default;
};

/// Reads a "request" message; every missing or mistyped member falls back to its default.
RequestLog read_request_log(const nlohmann::json& message);
/// Reads a "connection" message; every missing or mistyped member falls back to its default.
ConnectionLog read_connection_log(const nlohmann::json& message);

/// What a registered session does with one control message.
struct ControlAction {
  enum class Kind {
    kIgnore,  // unknown type, late duplicates, anything that is not an object with a string type
    kEvent,   // report `event` and carry on
    kBye,     // the relay ended the tunnel: report Ended(`text`) and end successfully
    kError,   // the relay reported an error: end with "Server error: `text`"
  };
  Kind kind = Kind::kIgnore;
  std::optional<TunnelEvent> event;
  std::string text;
};

/// Sorts a control message received while registered. Types match exactly (case-sensitive).
ControlAction read_control(const nlohmann::json& message);

}  // namespace vardune::tunnel

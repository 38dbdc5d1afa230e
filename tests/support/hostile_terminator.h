// A TLS terminator in front of a plain relay that seals what it sends with its own hand
// (support/own_records.h), so that a test can slip a record that the TLS library would never send
// into a running relay connection. Each connection it takes is copied to the relay on two threads
// of its own: what the client sends is opened by the library; what the relay sends goes out in
// the terminator's own records, full ones of 2^14 bytes.
//
//   HostileTerminator front(relay.port());
//   ... the client connects to https://127.0.0.1:<front.port()>, trusting front.cert_pem() ...
//   front.inject(4 << 20, [](OwnRecords& r) { return r.seal(OwnRecords::kData, std::string(16385, 'x')); });
//   auto end = front.injected_end(10s);  // how the client's side of that connection ended
//   front.flood(0);  // the next connection that gets the relay's bytes is flooded, once
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/own_records.h"

namespace vardune::fake {

class HostileTerminator {
 public:
  using Injection = std::function<std::string(OwnRecords&)>;

  /// Listens on 127.0.0.1 (a port of its own) for TLS 1.3 with a certificate made for it, and
  /// passes each connection on to the relay on 127.0.0.1:`relay_port`.
  explicit HostileTerminator(std::uint16_t relay_port);
  ~HostileTerminator();
  HostileTerminator(const HostileTerminator&) = delete;
  HostileTerminator& operator=(const HostileTerminator&) = delete;

  std::uint16_t port() const;
  /// The certificate, for a client that is to trust it.
  std::string cert_pem() const;

  /// Once `after` more bytes of the relay's have gone to a client (counted over every
  /// connection from now), the records `records` seals follow them on that connection, once.
  void inject(std::size_t after, Injection records);
  /// Waits for the injection to go out and for that connection's client side to end; the
  /// library's text for how it ended (for a client that sent an alert: the alert's name). Empty
  /// when that did not happen within `limit`.
  std::optional<std::string> injected_end(std::chrono::milliseconds limit);
  /// Once `after` more bytes of the relay's have gone to a client (counted over every connection
  /// from now), at the end of a websocket message, that connection is flooded, once: the
  /// client's bytes are no longer read and the relay's no longer passed on, and key update
  /// requests go to the client, each in a record of its own and every record after one under a
  /// fresh key, with a websocket text message {"type":"ping"} after every `ping_every` of them,
  /// until the client's side ends.
  void flood(std::size_t after, int ping_every = 1000);
  /// Key update requests the flood has sent so far.
  std::uint64_t flooded() const;
  /// Waits for the flooded connection to end; why the flood's last write failed. Empty when that
  /// did not happen within `limit`.
  std::optional<std::string> flood_end(std::chrono::milliseconds limit);
  /// Connections taken so far.
  int connections() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vardune::fake

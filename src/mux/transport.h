// The websocket underneath a relay connection, seen by the connection's tasks: a reader, a writer
// and a way to drop it. The real one (websocket over TCP or TLS) is made by mux::connect; tests
// use an in-memory one. Every call is made on the connection's executor (one thread, or a
// strand), at most one read and one write at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "mux/connection.h"
#include "mux/message.h"

namespace vardune::mux {

class Transport {
 public:
  struct Incoming {
    enum class Kind { kText, kBinary, kPing };
    Kind kind = Kind::kBinary;
    Bytes data;  // the whole message (a ping's payload), the reader's to keep
    bool text() const { return kind == Kind::kText; }
  };

  virtual ~Transport() = default;

  /// The next text or binary message, or a protocol ping to be answered with a pong of the same
  /// payload. nullopt when the relay closed the websocket, the connection failed or broke the
  /// websocket's rules, or it was aborted; see owes_close(). Pongs and the Close count as
  /// activity.
  virtual boost::asio::awaitable<std::optional<Incoming>> read() = 0;
  /// Writes the messages in order, as few writes as the connection allows (a message is never
  /// cut into several frames). Stops after a Close: true when everything up to it went out, and
  /// every later call is false. False when the websocket can take no more.
  virtual boost::asio::awaitable<bool> write(std::vector<Message>& batch) = 0;
  /// Sends a Close unless the websocket is already closing; the outcome does not matter.
  virtual boost::asio::awaitable<void> finish() = 0;
  /// Drops the connection at once; a pending read or write then fails.
  virtual void abort() = 0;
  /// True when the reading side ended with a Close still to be sent (the relay's Close is to be
  /// answered, or its frames broke the rules): the next write sends only that Close.
  virtual bool owes_close() const { return false; }
  /// Since when bytes have waited to go out without any of them moving (the relay stopped
  /// reading, or the network holds them); nullopt while nothing waits.
  virtual std::optional<std::chrono::steady_clock::time_point> stalled_since() const { return std::nullopt; }

  /// Called whenever anything arrives, control frames included (re-arms the silence deadline).
  void on_activity(std::function<void()> hook) { activity_ = std::move(hook); }

 protected:
  void activity() {
    if (activity_) activity_();
  }

 private:
  std::function<void()> activity_;
};

/// Wires a websocket that has finished its handshake: creates the queues and the `Mux`, and
/// starts the writer, keepalive and reader tasks on `executor` (which `transport` must use: a
/// runtime worker, or a strand).
Connection start_connection(boost::asio::any_io_executor executor, std::shared_ptr<Transport> transport,
                            MuxOptions options);

/// What the reader does with one text message.
struct ControlAction {
  enum class Kind { kDrop, kPong, kDeliver };
  Kind kind = Kind::kDrop;
  nlohmann::json value;  // kDeliver only
};

/// Sorts a text message: not a JSON object with a string "type" → drop; "ping" → answer with a
/// pong; "pong" → drop; anything else goes to the session.
ControlAction classify_control(std::string_view text);

/// Exactly the 15 bytes {"type":"ping"} and {"type":"pong"}.
inline constexpr std::string_view kPingText = R"({"type":"ping"})";
inline constexpr std::string_view kPongText = R"({"type":"pong"})";

}  // namespace vardune::mux

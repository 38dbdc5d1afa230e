// Inside the fake relay: one accepted websocket (`Link`) with its table of streams (`Pipe`)
// and the relay's side of flow control. Everything here runs on the relay's single io thread,
// so nothing is locked; waits use `Signal`, a timer that never expires and is cancelled to wake.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/fake_relay.h"
#include "support/relay_frames.h"

namespace vardune::fake {

namespace asio = boost::asio;

/// Wakes every coroutine waiting on it. Waiters re-check their condition in a loop; with a
/// single thread nothing can change between that check and the wait.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void notify() { timer_.cancel(); }
  asio::awaitable<void> wait();

 private:
  asio::steady_timer timer_;
};

/// Relay-wide silence switch shared by every link.
struct Silence {
  explicit Silence(asio::any_io_executor ex) : changed(ex) {}
  bool on = false;
  Signal changed;
  asio::awaitable<void> pass();  // returns once silence is off
};

/// One websocket message, as the transport carries it.
struct WsMessage {
  bool text = false;
  std::string data;
};

/// An upgraded websocket, plain or TLS (made in fake_relay.cc, where Beast lives).
class Transport {
 public:
  virtual ~Transport() = default;
  /// Nothing when the connection ended (Close, EOF, error).
  virtual asio::awaitable<std::optional<WsMessage>> read() = 0;
  virtual asio::awaitable<bool> write(const WsMessage& message) = 0;
  virtual asio::awaitable<void> close() = 0;  // websocket Close
  /// Closes the TCP connection now: `hard` with a reset (a dropped connection), else with a FIN.
  virtual void abort(bool hard) = 0;
  /// True once read() has ended because the client sent a websocket Close.
  virtual bool closed_by_peer() const = 0;
};

struct StreamEvent {
  // kDone: the stream finished both ways; nothing more will come.
  enum class Kind { kData, kFin, kReset, kDatagram, kDone };
  Kind kind;
  /// For DATA and DATAGRAM the whole received frame: the payload starts at kFrameHeader, so
  /// bytes can travel on without a copy.
  std::string bytes;
  std::string_view payload() const { return std::string_view(bytes).substr(std::min(bytes.size(), kFrameHeader)); }
};

class Link;

/// The relay's end of one multiplexed stream on one link.
struct Pipe {
  Pipe(std::shared_ptr<Link> link, std::uint32_t id, OpenPayload meta, asio::any_io_executor ex);

  std::weak_ptr<Link> link;
  std::uint32_t id;
  OpenPayload meta;
  std::int64_t window = kInitialWindow;  // what the client still accepts from us
  Signal window_changed;
  std::deque<StreamEvent> inbox;  // what the client sent, not yet passed on
  Signal inbox_changed;
  std::uint64_t unacked = 0;  // passed on, credit not yet returned
  std::uint64_t uncredited = 0;  // received and not yet credited back: at most the window
  bool reset = false;
  bool fin_sent = false;
  bool fin_received = false;
};

/// Sends `bytes` as DATA frames of at most 64 KiB, each waiting until the client's window
/// holds it whole; false once the stream or link is gone.
asio::awaitable<bool> send_data(std::shared_ptr<Pipe> pipe, std::string bytes);
/// Sends one DATA frame built in place: `frame` holds kFrameHeader bytes of room (whatever
/// they contain) and then at most 64 KiB of payload. Same waiting rule as send_data.
asio::awaitable<bool> send_data_frame(std::shared_ptr<Pipe> pipe, std::string frame);
void send_close(Pipe& pipe);
/// Sends RESET once and wakes everything waiting on the stream (its inbox gets kReset).
void send_reset(Pipe& pipe);
bool send_datagram(Pipe& pipe, std::string_view bytes);
/// The next thing the client sent on the stream; kReset once the stream or link is gone,
/// kDone once it finished both ways.
asio::awaitable<StreamEvent> next_event(std::shared_ptr<Pipe> pipe);
/// Records that `n` received bytes were passed on; returns WINDOW credit in 256 KiB steps.
void consumed(Pipe& pipe, std::size_t n);

enum class Role { kUnknown, kOwner, kJoiner };

/// What the relay does with a link's messages.
class LinkHandler {
 public:
  virtual ~LinkHandler() = default;
  virtual void on_text(Link& link, const std::string& text) = 0;
  virtual void on_open(Link& link, std::shared_ptr<Pipe> pipe) = 0;
  virtual void on_down(Link& link) = 0;
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(int id, std::unique_ptr<Transport> transport, LinkHandler& handler, Silence& silence,
       RelayLog& log, bool log_data, asio::any_io_executor ex);

  int id() const { return id_; }
  bool down() const { return down_; }
  asio::any_io_executor executor() const { return ex_; }

  void start();
  void send_text(std::string text);
  void send_frame(std::string frame);
  void send_raw(WsMessage message);
  /// Queues a websocket Close after everything already queued.
  void close();
  /// Ends the connection now, without a Close.
  void abort(std::string why = "aborted by the relay");
  /// Reads nothing more from now on, but goes on writing, and sends {"type":"ping"} every
  /// `ping_every` until the link is down.
  void stop_reading(std::chrono::milliseconds ping_every);

  /// A new relay-opened stream (even id) with its OPEN already queued.
  std::shared_ptr<Pipe> open_pipe(OpenPayload meta);
  void forget(const Pipe& pipe);

  // Who is on the other end, filled in by the relay.
  Role role = Role::kUnknown;
  std::string tunnel_id;
  std::optional<std::string> authorization;
  std::optional<std::string> hello_token;
  std::string peer;

 private:
  friend void send_reset(Pipe& pipe);
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  asio::awaitable<void> ping_loop(std::chrono::milliseconds every);
  void on_frame(std::string message);
  void go_down(std::string why);
  void log_frame(RelayEvent::Kind kind, const std::string& message);

  int id_;
  std::unique_ptr<Transport> transport_;
  LinkHandler& handler_;
  Silence& silence_;
  RelayLog& log_;
  bool log_data_;
  asio::any_io_executor ex_;
  std::deque<std::optional<WsMessage>> out_;  // nothing = websocket Close
  Signal out_changed_;
  bool deaf_ = false;
  Signal deaf_changed_;
  std::map<std::uint32_t, std::shared_ptr<Pipe>> pipes_;
  std::uint32_t next_id_ = 2;
  bool down_ = false;
};

}  // namespace vardune::fake

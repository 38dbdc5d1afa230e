// FakeRelay: a relay server for tests, written from the wire protocol and independent of
// src/mux (it has its own frame codec, support/relay_frames.h). It runs on its own io_context
// and thread, so a test drives the real client on a separate Runtime and talks to the relay
// through the thread-safe calls below.
//
// What it serves, on 127.0.0.1 and one port:
//   - the websocket at ".../@vardune/ws" (any path ending so), plain or TLS with a
//     self-signed certificate made at start (cert_pem()); other paths get 404;
//   - owners: "hello" -> {"type":"hello","server":"fake-relay","version":1};
//     "register" -> "registered" {"id","url","shareCode","connectUrl","customUrls":[],
//     "persistent":false,"access","resumeToken"}, or an "error" {"code","message"};
//     a register with a known "resume" token keeps the tunnel (same id, port, share code)
//     unless replace_on_resume is set (then a new tunnel replaces the old one);
//   - visitors: each tunnel listens on 127.0.0.1:<visitor_port> for TCP and UDP. An accepted
//     TCP connection becomes a stream towards the owner (OPEN {"protocol":"tcp",
//     "remote":"127.0.0.1:<port>"}, DATA both ways under flow control, CLOSE for an orderly
//     end, RESET when the visitor aborts; the visitor socket is aborted when the owner resets).
//     Each UDP peer becomes one stream with protocol "udp" whose DATAGRAM frames carry its
//     datagrams both ways. A visitor arriving while the owner is offline is closed at once.
//     When a TCP visitor is done the relay reports it to the owner: an http tunnel gets
//     {"type":"request","kind":"http"|"ws","method","path","status","duration","ip","flags":[]}
//     (method/path from the first request line, status from the first response line);
//     a tcp tunnel gets {"type":"connection","event":"open",...} when it starts and
//     {"type":"connection","event":"close","key","protocol","ip","bytesIn","bytesOut",
//     "duration","reason":"closed"|"reset"} when it ends (bytesIn: visitor -> owner).
//   - joiners: "join" {"code"} -> "joined" {"port","online","name"} or an "error" with code
//     "invalid_code" (not 27+ letters, digits or '-') or "not_found". Each stream a joiner
//     opens is bridged to a new stream towards the owner (same OPEN payload), DATA, CLOSE,
//     RESET and DATAGRAM both ways; a joiner stream while the owner is offline is reset.
//   - GET /@vardune/api/whoami -> the `whoami` option's body, when it is set;
//   - "ping" -> "pong"; an owner's "bye" removes its tunnel and sends joiners
//     {"type":"bye","reason":"the owner closed the share"}.
// Flow control: the relay never sends more DATA on a stream than the client's window allows
// (1 MiB plus the client's WINDOW credit, 64 KiB per frame at most) and returns WINDOW credit
// once it has passed on 256 KiB of what it received.
// Server-opened stream ids are even (2, 4, ...) so they never meet the client's odd ids.
//
// Typical use:
//   fake::FakeRelay relay;                      // or FakeRelay({.tls = true})
//   ... start the client against relay.url() (server URL) or relay.ws_url() ...
//   auto t = relay.wait_for_tunnel();           // the registered tunnel, with visitor_port
//   ... connect a TCP socket to 127.0.0.1:t->visitor_port ...
//   EXPECT_TRUE(relay.log().wait_for_text("request"));
//   auto hs = relay.log().handshakes();         // exact request headers, in order
//   relay.send_raw(*relay.log().wait_for_link(), false, "\x09junk");  // a raw frame to a client
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vardune::fake {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kWaitDefault = 10s;

/// The reason a link logs when the client ended it with a websocket Close.
inline constexpr const char* kClosedByClient = "closed by the client";

/// The websocket handshake request as it arrived.
struct Handshake {
  int link = 0;
  std::string request_line;  // e.g. "GET /@vardune/ws HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // names and values as sent, in order
  std::string raw;  // the whole head, CR LF included, up to and with the empty line
  /// The value of the first header of that name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

/// One thing the relay saw or did. `link` numbers websocket connections from 1 in accept order.
struct RelayEvent {
  enum class Kind {
    kAccepted,   // TCP connection on the relay port (text: peer address)
    kUpgraded,   // websocket handshake completed (text: request line)
    kRejected,   // handshake refused (text: status and reason)
    kTextIn,     // text message from the client (text: verbatim)
    kTextOut,    // text message the relay sent (text: verbatim)
    kFrameIn,    // binary message from the client (frame_type, stream, size = payload bytes;
                 // a message shorter than 5 bytes has frame_type 0 and size = whole length)
    kFrameOut,   // frame the relay sent
    kClosed,     // connection ended, once per kAccepted, upgraded or not (text: why; kClosedByClient
                 // when the client sent a websocket Close)
    kNote,       // relay decision, e.g. "registered t1", "joined t1", "refused register",
                 // "window overrun on stream 3" (the client sent past its window)
  };
  Kind kind;
  int link = 0;
  std::string text;
  std::uint8_t frame_type = 0;
  std::uint32_t stream = 0;
  std::size_t size = 0;
};

/// Thread-safe record of everything the relay received and did, with waits that end as soon
/// as a condition holds (tests never need to sleep).
class RelayLog {
 public:
  using Events = std::vector<RelayEvent>;

  std::vector<RelayEvent> events() const;
  std::vector<Handshake> handshakes() const;
  /// Every text message received, verbatim, optionally only those whose "type" is `type`.
  std::vector<std::string> texts_in(std::string_view type = {}) const;
  std::vector<std::string> texts_out(std::string_view type = {}) const;
  /// Frames received of one type (OPEN, DATA, ...), optionally only on one link.
  std::vector<RelayEvent> frames_in(std::uint8_t type, int link = 0) const;

  /// Waits until `pred` holds over the events (checked at once and after every new one).
  /// `pred` runs under the log's lock: it must not call the log or the relay.
  bool wait_for(const std::function<bool(const Events&)>& pred,
                std::chrono::milliseconds timeout = kWaitDefault) const;
  /// Waits for the `nth` (from 0) received text message whose "type" is `type`; returns it verbatim.
  std::optional<std::string> wait_for_text(std::string_view type, std::size_t nth = 0,
                                           std::chrono::milliseconds timeout = kWaitDefault) const;
  std::optional<Handshake> wait_for_handshake(std::size_t nth = 0,
                                              std::chrono::milliseconds timeout = kWaitDefault) const;
  /// Waits for the `nth` (from 0) websocket to complete its handshake; returns its link number,
  /// usable with FakeRelay::send_raw and close_link from then on.
  std::optional<int> wait_for_link(std::size_t nth = 0, std::chrono::milliseconds timeout = kWaitDefault) const;
  /// Waits until `count` connections have ended (kClosed events).
  bool wait_for_closed(std::size_t count = 1, std::chrono::milliseconds timeout = kWaitDefault) const;
  void clear();

  // Used by the relay.
  void add(RelayEvent event);
  void add_handshake(Handshake handshake);
  /// Wakes waiters after a change that is not an event (tunnel table).
  void touch();
  template <class F>
  auto locked(F&& f) const {
    std::lock_guard lock(mutex_);
    return f();
  }
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;
  /// Only under the lock (inside a wait_until predicate).
  const std::vector<RelayEvent>& events_unlocked() const { return events_; }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RelayEvent> events_;
  std::vector<Handshake> handshakes_;
};

/// One registered tunnel as the relay holds it.
struct TunnelView {
  std::string id;
  std::string mode;    // "http" or "tcp" as registered
  std::string name;    // the share's name (the share code minus its last 26 characters)
  std::string target;  // the "target" text of the registration
  std::string url;
  std::string share_code;
  std::string connect_url;
  std::string resume_token;
  std::uint16_t visitor_port = 0;  // TCP and UDP, on 127.0.0.1
  int owner_link = 0;              // 0 while the owner is offline
  int registrations = 0;           // 1 + every resume
  int joiners = 0;                 // live joiner links
  std::string register_text;       // the latest "register" message, verbatim
};

struct FakeRelayOptions {
  bool tls = false;
  /// With `tls`: the certificate (PEM, the server's first) and key to serve in place of the
  /// self-signed one made at start, such as one that a private authority signed.
  std::string cert_pem;
  std::string key_pem;
  std::uint16_t port = 0;
  /// When set, owners must send this device token ("authorization: Bearer <token>" and the
  /// hello's "token"); otherwise "register" is answered with error code "unauthorized".
  std::optional<std::string> token;
  /// A resumed registration gets a new tunnel (new id, port and share code): the client's Replaced.
  bool replace_on_resume = false;
  /// "port" of "joined"; by default the port of the owner's "target".
  std::optional<std::uint64_t> joined_port;
  /// Send "request"/"connection" messages about visitor TCP connections to the owner.
  bool report_visitors = true;
  /// A UDP peer's stream is closed after this long without datagrams either way.
  std::chrono::milliseconds udp_idle = 60s;
  /// When set, GET /@vardune/api/whoami is answered with this JSON body (401 without the
  /// device token when `token` is set); otherwise that path gets 404 like any other.
  std::optional<std::string> whoami;
  /// Log every DATA/DATAGRAM frame (turn off for bulk transfers).
  bool log_data_frames = true;
  /// Visitor TCP connections' socket work on this many threads of their own (taken in turn),
  /// not on the relay's one thread: for benchmarks, where copying every visitor's bytes on that
  /// one thread would make the relay, not the client, set the pace. 0: the relay's thread.
  int visitor_threads = 0;
};

class FakeRelay {
 public:
  /// Starts listening at once; aborts the test program if it cannot (a test relay that cannot
  /// bind loopback is a broken machine, not a test outcome).
  explicit FakeRelay(FakeRelayOptions options = {});
  /// Closes every connection and stops the thread.
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::uint16_t port() const;
  bool tls() const;
  /// Server base URL as a user gives it: "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string url() const;
  /// "ws://127.0.0.1:PORT/@vardune/ws" or "wss://...".
  std::string ws_url() const;
  /// PEM of the certificate served (empty without TLS), e.g. to trust it via SSL_CERT_FILE.
  std::string cert_pem() const;

  RelayLog& log();

  std::vector<TunnelView> tunnels() const;
  std::optional<TunnelView> tunnel(const std::string& id) const;
  /// Waits until a tunnel matches (default: any tunnel with its owner online); returns it.
  /// `pred` runs under the log's lock: it must not call the log or the relay.
  std::optional<TunnelView> wait_for_tunnel(
      std::function<bool(const TunnelView&)> pred = {},
      std::chrono::milliseconds timeout = kWaitDefault) const;

  // Behaviour switches, effective for the next message they concern.
  void set_replace_on_resume(bool on);
  /// The next `count` registrations (-1: all) are answered with {"type":"error","code",
  /// "message"}; the client reads "<message> (<code>)".
  void refuse_registrations(int count, std::string code = "unauthorized",
                            std::string message = "Registration refused");
  void refuse_joins(int count, std::string code = "not_found",
                    std::string message = "No such share");
  /// Answers the next websocket handshakes with this HTTP status instead of upgrading (0: upgrade).
  void set_handshake_status(int status);

  // Faults.
  /// Aborts every websocket connection (TCP closed at once, no Close frame). Tunnels stay,
  /// owner offline, ready to be resumed; their visitor streams are reset.
  void drop_connections();
  /// Silent: stops reading and writing on every link (pings go unanswered, nothing is sent),
  /// and new connections are accepted but never answered. Off: everything carries on.
  void set_silent(bool on);
  /// Every link up now stops reading (what its client sends stays in the connection) but goes on
  /// writing, and sends {"type":"ping"} every `ping_every` until its client ends it: a relay that
  /// stopped reading and still pings. Links accepted later read as usual.
  void stop_reading(std::chrono::milliseconds ping_every = 100ms);
  /// Sends a control message (any text, e.g. {"type":"bye","reason":"x"}) to the tunnel's
  /// owner link; false when the tunnel or its owner is gone.
  bool send_to_owner(const std::string& tunnel_id, const std::string& text);
  /// Sends a control message to every joiner of the tunnel; returns how many got it.
  int send_to_joiners(const std::string& tunnel_id, const std::string& text);
  /// Sends one raw websocket message (text or binary) on a link; false when the link is gone.
  /// A link number taken from a handshake is fine: the call waits for its upgrade to finish.
  bool send_raw(int link, bool text, std::string message);
  /// Sends a websocket Close on a link (an orderly close from the server's side).
  bool close_link(int link);

  /// Runs `f` on the relay's own thread (its websockets, TLS and control messages) and returns
  /// once it has run: for benchmarks that read that thread's clocks.
  void run_on_relay_thread(const std::function<void()>& f);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vardune::fake

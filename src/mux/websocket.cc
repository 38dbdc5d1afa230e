// mux::connect: the websocket (over TCP or TLS) under a relay connection. The handshake is an
// HTTP exchange; after it this file frames messages itself, so that each outgoing message is
// masked where it lies and a whole batch of them leaves in one write, and each incoming message
// lands in a buffer of its own that is handed on as it is.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/parse.hpp>
#include <cstring>
#include <random>

#include "base/as_tuple.h"
#include "base/plain_http_hint.h"
#include "base/runtime.h"
#include "base/unicode.h"
#include "mux/connection.h"
#include "mux/control_json.h"
#include "mux/tls_link.h"
#include "mux/transport.h"
#include "mux/write_now.h"
#include "mux/ws_frame.h"
#include "platform/trust_store.h"
#include "tls/tls.h"

namespace vardune::mux {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Bytes read ahead of the frame being read: frame headers and small frames come through here;
// the payload of a large frame is read straight into its own buffer.
constexpr std::size_t kReadAhead = 4096;

tcp::socket& lowest(tcp::socket& s) { return s; }
tcp::socket& lowest(TlsLink& s) { return s.socket(); }

using ReadSome = std::pair<boost::system::error_code, std::size_t>;

// Reads what has arrived into one buffer or a pair of them.
template <class Buffers>
auto read_some(tcp::socket& s, const Buffers& into) {
  return s.async_read_some(into, kTuple);
}
asio::awaitable<ReadSome> read_some(TlsLink& s, asio::mutable_buffer into) { co_return co_await s.read_some({&into, 1}); }
asio::awaitable<ReadSome> read_some(TlsLink& s, std::array<asio::mutable_buffer, 2> into) {
  co_return co_await s.read_some(into);
}

// One write of all of `buffers`; over TLS, `last` ends the session after them (close_notify).
// The TLS link keeps its own watch: its reader writes too.
asio::awaitable<boost::system::error_code> write_all(tcp::socket& s, std::vector<asio::const_buffer>& buffers, bool,
                                                     OutputWatch& watch) {
  return write_now_or_wait(s, buffers, &watch);
}
asio::awaitable<boost::system::error_code> write_all(TlsLink& s, std::vector<asio::const_buffer>& buffers, bool last,
                                                     OutputWatch&) {
  return s.write(buffers, last);
}
const OutputWatch& output_watch(const tcp::socket&, const OutputWatch& own) { return own; }
const OutputWatch& output_watch(const TlsLink& s, const OutputWatch&) { return s.output_watch(); }

// Masking keys: random, and unpredictable to anyone who watches the connection.
std::array<std::uint8_t, 4> mask_key() {
  thread_local std::array<std::uint8_t, 1024> pool;
  thread_local std::size_t at = pool.size();
  if (at == pool.size()) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) {
      // The generator is seeded from the system at start; this does not happen in practice.
      std::random_device device;
      for (auto& b : pool) b = static_cast<std::uint8_t>(device());
    }
    at = 0;
  }
  std::array<std::uint8_t, 4> key;
  std::memcpy(key.data(), pool.data() + at, 4);
  at += 4;
  return key;
}

std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string handshake_key() {
  std::array<std::uint8_t, 16> raw = {};
  for (std::size_t i = 0; i < raw.size(); i += 4) {
    const auto k = mask_key();
    std::memcpy(raw.data() + i, k.data(), 4);
  }
  return base64(raw.data(), raw.size());
}

std::string expected_accept(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64(digest, sizeof digest);
}

// The answer to the upgrade request checked as a websocket client must; the errors are the
// websocket library's, so their texts read as they always have.
boost::system::error_code check_upgrade(const http::response<http::string_body>& res, const std::string& key) {
  namespace ws = beast::websocket;
  if (res.result() != http::status::switching_protocols) return ws::error::upgrade_declined;
  if (res.version() != 11) return ws::error::bad_http_version;
  auto connection = res.find(http::field::connection);
  if (connection == res.end()) return ws::error::no_connection;
  if (!http::token_list{connection->value()}.exists("upgrade")) return ws::error::no_connection_upgrade;
  auto upgrade = res.find(http::field::upgrade);
  if (upgrade == res.end()) return ws::error::no_upgrade;
  if (!http::token_list{upgrade->value()}.exists("websocket")) return ws::error::no_upgrade_websocket;
  auto accept = res.find(http::field::sec_websocket_accept);
  if (accept == res.end()) return ws::error::no_sec_accept;
  if (accept->value() != expected_accept(key)) return ws::error::bad_sec_accept;
  return {};
}

template <class Stream>
class WsTransport final : public Transport {
 public:
  template <class... Args>
  explicit WsTransport(Args&&... args) : stream_(std::forward<Args>(args)...) {}

  Stream& stream() { return stream_; }

  // Bytes that came with the handshake's answer belong to the first frames.
  void take_leftover(std::string_view bytes) {
    std::memcpy(ahead_.data(), bytes.data(), bytes.size());
    ahead_end_ = bytes.size();
  }

  asio::awaitable<std::optional<Incoming>> read() override {
    if (read_done_) co_return std::nullopt;
    for (;;) {
      std::optional<WsHeader> header;
      while (!(header = parse_ws_header(buffered()))) {
        if (!co_await fill()) co_return end_reading();
      }
      activity();
      if (const auto fault = ws_frame_fault(*header, message_state_)) co_return fail(fault);
      ahead_begin_ += header->size;
      const auto opcode = static_cast<WsOpcode>(header->opcode);
      const auto length = static_cast<std::size_t>(header->length);

      if (opcode == WsOpcode::kClose || opcode == WsOpcode::kPing || opcode == WsOpcode::kPong) {
        while (buffered().size() < length) {
          if (!co_await fill()) co_return end_reading();
        }
        Bytes payload = Bytes::copy_of(buffered().substr(0, length), 0);
        ahead_begin_ += length;
        if (opcode == WsOpcode::kPing) co_return Incoming{Incoming::Kind::kPing, std::move(payload)};
        if (opcode == WsOpcode::kClose) {
          const WsCloseAnswer answer = ws_close_answer(payload.view());
          close_code_ = answer.code;
          owes_close_ = true;
          co_return end_reading();
        }
        continue;  // a pong: activity only
      }

      if (opcode != WsOpcode::kContinuation) {
        message_state_ = {!header->fin, opcode == WsOpcode::kText, 0};
      } else {
        message_state_.in_message = !header->fin;
      }
      // A control message too big to be read is passed over as it arrives, never kept whole. Once
      // past the size, every later part of it is past it too.
      if (message_state_.text && message_state_.received + length > kMaxControlBytes) {
        message_ = Bytes();
        if (!co_await skip_payload(length)) co_return end_reading();
        message_state_.received += length;
        if (header->fin) message_state_ = {};
        continue;
      }
      if (opcode != WsOpcode::kContinuation) message_ = Bytes::with_room(length, 0);
      else grow(length);
      if (!co_await read_payload(length)) co_return end_reading();
      message_state_.received += length;
      if (!header->fin) continue;

      const bool text = message_state_.text;
      message_state_ = {};
      if (text && !unicode::is_valid_utf8(message_.view())) co_return fail(kCloseBadPayload);
      co_return Incoming{text ? Incoming::Kind::kText : Incoming::Kind::kBinary, std::move(message_)};
    }
  }

  asio::awaitable<bool> write(std::vector<Message>& batch) override {
    if (close_sent_) co_return false;
    if (owes_close_) {
      co_await write_close(close_code_);
      co_return false;
    }
    out_.clear();
    bool closing = false;
    for (auto& m : batch) {
      if (m.kind == Message::Kind::kClose) {
        close_frame_ = close_message(0);
        out_.push_back(asio::buffer(close_frame_.data(), close_frame_.size()));
        closing = true;
        break;
      }
      if (m.data.headroom() < kMaxClientHeader) m.data = Bytes::copy_of(m.data.view());
      const WsOpcode opcode = m.kind == Message::Kind::kText   ? WsOpcode::kText
                              : m.kind == Message::Kind::kPong ? WsOpcode::kPong
                                                               : WsOpcode::kBinary;
      ws_seal(m.data, opcode, mask_key());
      out_.push_back(asio::buffer(m.data.data(), m.data.size()));
    }
    if (closing) close_sent_ = true;
    const bool written = co_await write_out(closing);
    // True for a Close that went out: the writer then waits a while for the relay's answer.
    co_return written;
  }

  asio::awaitable<void> finish() override {
    if (close_sent_ || !lowest(stream_).is_open()) co_return;
    co_await write_close(owes_close_ ? close_code_ : 0);
  }

  void abort() override {
    boost::system::error_code ignored;
    // Cancelled before it is closed: a write still waiting for room must end here. Under wine a
    // send pending on a closed socket stays pending, and once the system hands the same socket
    // number to the next relay connection, its bytes went out on that one and broke it.
    lowest(stream_).cancel(ignored);
    lowest(stream_).close(ignored);
  }

  bool owes_close() const override { return owes_close_ && !close_sent_; }

  std::optional<std::chrono::steady_clock::time_point> stalled_since() const override {
    return output_watch(stream_, watch_).stalled_since();
  }

 private:
  std::string_view buffered() const {
    return {ahead_.data() + ahead_begin_, ahead_end_ - ahead_begin_};
  }

  // Reads more into the read-ahead buffer; false at the end of the connection.
  asio::awaitable<bool> fill() {
    if (ahead_begin_ > 0) {
      std::memmove(ahead_.data(), ahead_.data() + ahead_begin_, ahead_end_ - ahead_begin_);
      ahead_end_ -= ahead_begin_;
      ahead_begin_ = 0;
    }
    auto [ec, n] = co_await read_some(stream_, asio::buffer(ahead_.data() + ahead_end_, ahead_.size() - ahead_end_));
    ahead_end_ += n;
    co_return !ec || n > 0;
  }

  // Room in message_ for `more` bytes of a continuation frame.
  void grow(std::size_t more) {
    if (message_.tailroom() >= more) return;
    Bytes bigger = Bytes::with_room(std::max(message_.size() * 2, message_.size() + more), 0);
    std::memcpy(bigger.tail(), message_.data(), message_.size());
    bigger.commit(message_.size());
    message_ = std::move(bigger);
  }

  // Moves `length` payload bytes into message_: what is read ahead first, the rest straight from
  // the connection, reading ahead of the next frame in the same call where the stream allows it.
  asio::awaitable<bool> read_payload(std::size_t length) {
    const std::size_t have = std::min(length, buffered().size());
    std::memcpy(message_.tail(), buffered().data(), have);
    message_.commit(have);
    ahead_begin_ += have;
    std::size_t left = length - have;
    if (left == 0) co_return true;
    ahead_begin_ = ahead_end_ = 0;
    while (left > 0) {
      std::array<asio::mutable_buffer, 2> into = {asio::buffer(message_.tail(), left),
                                                  asio::buffer(ahead_.data(), ahead_.size())};
      auto [ec, n] = co_await read_some(stream_, into);
      const std::size_t mine = std::min(n, left);
      message_.commit(mine);
      left -= mine;
      ahead_end_ = n - mine;
      if (ec && left > 0) co_return false;
    }
    co_return true;
  }

  // Passes over `length` payload bytes without keeping them.
  asio::awaitable<bool> skip_payload(std::size_t length) {
    for (;;) {
      const std::size_t have = std::min(length, buffered().size());
      ahead_begin_ += have;
      length -= have;
      if (length == 0) co_return true;
      if (!co_await fill()) co_return false;
    }
  }

  std::nullopt_t end_reading() {
    read_done_ = true;
    return std::nullopt;
  }

  // The relay broke the websocket's rules: the Close owed carries `code`.
  std::nullopt_t fail(std::uint16_t code) {
    close_code_ = code;
    owes_close_ = true;
    return end_reading();
  }

  // A Close frame with `code` (none when 0), sealed and ready to write.
  static Bytes close_message(std::uint16_t code) {
    Bytes frame = Bytes::with_room(2);
    if (code != 0) {
      const char bytes[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
      std::memcpy(frame.tail(), bytes, 2);
      frame.commit(2);
    }
    ws_seal(frame, WsOpcode::kClose, mask_key());
    return frame;
  }

  asio::awaitable<void> write_close(std::uint16_t code) {
    close_sent_ = true;
    close_frame_ = close_message(code);
    out_.assign(1, asio::buffer(close_frame_.data(), close_frame_.size()));
    (void)co_await write_out(true);
  }

  // One write of everything in out_, continued only where the system took part of it. A plain
  // connection (non-blocking since the handshake) is written directly first. After the Close
  // (`last`) a TLS session is ended too.
  asio::awaitable<bool> write_out(bool last) { co_return !co_await write_all(stream_, out_, last, watch_); }

  Stream stream_;
  std::array<char, kReadAhead> ahead_{};
  std::size_t ahead_begin_ = 0;
  std::size_t ahead_end_ = 0;
  WsMessageState message_state_;
  Bytes message_;
  bool read_done_ = false;
  bool owes_close_ = false;
  std::uint16_t close_code_ = 0;
  bool close_sent_ = false;
  Bytes close_frame_;
  std::vector<asio::const_buffer> out_;
  OutputWatch watch_;  // a plain connection's writes
};

// OpenSSL's reason when the first bytes back are no TLS record: mostly a server that speaks
// plain http answering the TLS greeting with an error page.
bool answered_in_plain_text(const boost::system::error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() && ERR_GET_REASON(ec.value()) == SSL_R_WRONG_VERSION_NUMBER;
}

using PlainWs = WsTransport<tcp::socket>;
using TlsWs = WsTransport<TlsLink>;

// What the handshake needs of the URL.
struct Target {
  bool tls = false;
  std::string host;         // for name resolution and TLS: an IPv6 literal without brackets
  std::string port;         // digits
  std::string host_header;  // the authority as written, without user information
  std::string path;         // path and query
};

// One attempt at opening the websocket; lives on the connection's executor so that a time-out
// or a cancelled caller can close whatever is open at that moment.
struct Attempt {
  explicit Attempt(const asio::any_io_executor& executor) : resolver(executor) {}
  tcp::resolver resolver;
  std::shared_ptr<Transport> transport;
  bool aborted = false;

  void abort() {
    aborted = true;
    resolver.cancel();
    if (transport) transport->abort();
  }
};

using Opened = Result<std::shared_ptr<Transport>>;

template <class Ws>
asio::awaitable<Opened> open(std::shared_ptr<Attempt> attempt, std::shared_ptr<Ws> transport, Target target,
                             std::optional<std::string> token, bool check_certificate) {
  auto fail = [](const boost::system::error_code& ec) -> Opened { return Error(ec.message()); };
  auto& stream = transport->stream();

  auto [resolve_ec, endpoints] = co_await attempt->resolver.async_resolve(target.host, target.port, kTuple);
  if (resolve_ec) co_return fail(resolve_ec);
  if (attempt->aborted) co_return fail(asio::error::operation_aborted);
  auto& socket = lowest(stream);
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  if (connect_ec) co_return fail(connect_ec);
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return fail(ec);

  if constexpr (std::is_same_v<Ws, TlsWs>) {
    if (auto named = stream.records().name_server(target.host, check_certificate); !named)
      co_return std::move(named).error();
    const auto tls_ec = co_await stream.handshake();
    if (tls_ec && answered_in_plain_text(tls_ec)) {
      co_return Error(tls_ec.message()).with_hint(plain_http_hint("wss://" + target.host_header + target.path));
    }
    // The library's words for a refused certificate ("certificate verify failed") do not say
    // why; its check does. Unchecked, a certificate is never the reason.
    if (const long refused = stream.records().verify_result(); tls_ec && check_certificate && refused != X509_V_OK) {
      co_return platform::certificate_refused(refused, target.host);
    }
    if (tls_ec) co_return fail(tls_ec);
  }

  // Header values go out as visible ASCII only; this is found once the connection is open.
  if (token) {
    for (unsigned char c : *token)
      if (c >= 128) co_return Error("invalid header value");
  }
  // The handshake lines in the order every other client of this relay writes them, and nothing
  // else: no user agent, no origin, no extension.
  const std::string key = handshake_key();
  http::request<http::empty_body> request(http::verb::get, target.path, 11);
  request.insert(http::field::host, target.host_header);
  request.insert(http::field::connection, "Upgrade");
  request.insert(http::field::upgrade, "websocket");
  request.insert(http::field::sec_websocket_version, "13");
  request.insert(http::field::sec_websocket_key, key);
  if (token) request.insert("authorization", "Bearer " + *token);
  auto [write_ec, written] = co_await http::async_write(stream, request, kTuple);
  if (write_ec) co_return fail(write_ec);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024);
  auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (read_ec) co_return fail(read_ec);
  if (auto bad = check_upgrade(parser.get(), key)) co_return fail(bad);
  if (buffer.size() > kReadAhead) co_return fail(beast::websocket::error::buffer_overflow);
  if constexpr (std::is_same_v<Ws, PlainWs>) {
    // Its writes go out by direct calls where they fit (see write_out); a TLS link is
    // non-blocking since its handshake.
    socket.non_blocking(true, ec);
    if (ec) co_return fail(ec);
  }
  transport->take_leftover(
      std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
  co_return std::shared_ptr<Transport>(std::move(transport));
}

Result<Target> parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error("Invalid server URL", Error(parsed.error().message()));
  const auto& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty())
    return Error("Invalid server URL", Error("URL has no host"));
  Target target;
  const std::string scheme(u.scheme());
  target.tls = scheme == "wss";
  if (scheme != "ws" && scheme != "wss") target.port = "";  // reported when connecting
  else target.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (target.tls ? "443" : "80");
  target.host = u.host_type() == boost::urls::host_type::ipv6 ? u.host_ipv6_address().to_string()
                                                              : std::string(u.host());
  target.host_header = std::string(u.encoded_host_and_port());
  target.path = std::string(u.encoded_path());
  if (target.path.empty()) target.path = "/";
  if (u.has_query()) target.path += "?" + std::string(u.encoded_query());
  return target;
}

Status check_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return Error("failed to parse header value");
  return Status{};
}

}  // namespace

asio::awaitable<Result<Connection>> connect(std::string url, std::optional<std::string> token,
                                            bool accept_invalid_certs, MuxOptions options) {
  auto target = parse_target(url);
  if (!target) co_return std::move(target).error();
  if (token) {
    if (auto valid = check_header_value("Bearer " + *token); !valid) co_return std::move(valid).error();
  }
  // One configuration for every relay connection of the process, and none for a plain relay.
  std::shared_ptr<asio::ssl::context> config;
  if (target->tls) {
    auto shared = co_await tls::relay_config(accept_invalid_certs);
    if (!shared) co_return std::move(shared).error();
    config = std::move(*shared);
  }
  auto could_not = [&](const std::string& why) { return Error("Could not connect to " + url + ": " + why); };
  if (target->port.empty()) co_return could_not("URL scheme not supported");

  // The connection lives where its caller runs: on a runtime worker that is the caller's own
  // thread, so the session, the connection and its streams never wait for each other's thread.
  const asio::any_io_executor executor = serial_executor(base_executor(co_await asio::this_coro::executor));
  auto attempt = std::make_shared<Attempt>(executor);
  auto [done_tx, done_rx] = channel<Opened>(1);
  auto run = [](std::shared_ptr<Attempt> attempt, asio::awaitable<Opened> work,
                Sender<Opened> done) -> asio::awaitable<void> {
    auto opened = co_await std::move(work);
    if (attempt->aborted) co_return;  // nobody waits for it: the socket closes with `opened`
    done.try_send(opened);
  };
  if (target->tls) {
    auto t = std::make_shared<TlsWs>(executor, config);
    attempt->transport = t;
    asio::co_spawn(executor, run(attempt, open(attempt, t, *target, token, !accept_invalid_certs), std::move(done_tx)),
                   [](std::exception_ptr) {});
  } else {
    auto t = std::make_shared<PlainWs>(executor);
    attempt->transport = t;
    asio::co_spawn(executor, run(attempt, open(attempt, t, *target, token, false), std::move(done_tx)),
                   [](std::exception_ptr) {});
  }

  // Whatever ends this wait without a websocket (time-out, failure, a cancelled caller) closes
  // what the attempt has opened so far.
  struct AbortUnlessTaken {
    std::shared_ptr<Attempt> attempt;
    asio::any_io_executor executor;
    ~AbortUnlessTaken() {
      if (attempt) asio::post(executor, [a = std::move(attempt)] { a->abort(); });
    }
  } guard{attempt, executor};

  asio::steady_timer deadline(executor, options.connect_timeout);
  auto outcome = co_await (done_rx.recv() || deadline.async_wait(kTuple));
  if (outcome.index() == 1) {
    if (std::get<0>(std::get<1>(outcome))) co_return could_not("cancelled");
    const auto ms = options.connect_timeout.count();
    const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    co_return could_not("no answer within " + limit);
  }
  auto opened = std::get<0>(std::move(outcome));
  if (!opened) co_return could_not("connection attempt ended");
  if (!*opened) {
    // The code goes along, so that callers can tell a refused certificate apart.
    const Error& why = opened->error();
    co_return Error::from_code(why.code(), could_not(why.message()).message()).with_hint(why.hint());
  }
  guard.attempt.reset();
  co_return start_connection(executor, std::move(opened->value()), options);
}

}  // namespace vardune::mux

// mux::connect: the websocket (over TCP or TLS) under a relay connection.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "mux/connection.h"
#include "mux/transport.h"
#include "tls/tls.h"

namespace vardune::mux {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kWriteBuffer = 128 * 1024;

template <class NextLayer>
class WsTransport final : public Transport {
 public:
  template <class... Args>
  explicit WsTransport(Args&&... args) : ws_(std::forward<Args>(args)...) {
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { activity(); });
    // A client masks what it sends through this buffer, one write per filling: at the default
    // 4 KiB a 64 KiB DATA frame costs 16 system calls. Room for the largest frame makes it one.
    // Limits on what is accepted stay the defaults.
    ws_.write_buffer_bytes(kWriteBuffer);
  }

  websocket::stream<NextLayer>& ws() { return ws_; }

  asio::awaitable<std::optional<Incoming>> read() override {
    buffer_.consume(buffer_.size());
    auto [ec, n] = co_await ws_.async_read(buffer_, kAsTuple);
    activity();
    if (ec) co_return std::nullopt;
    co_return Incoming{ws_.got_text(),
                       std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size())};
  }

  asio::awaitable<bool> write(const Message& message) override {
    if (message.kind == Message::Kind::kClose) {
      auto [ec] = co_await ws_.async_close(websocket::close_reason{}, kAsTuple);
      co_return !ec;
    }
    ws_.text(message.kind == Message::Kind::kText);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(message.data), kAsTuple);
    co_return !ec;
  }

  asio::awaitable<void> finish() override {
    if (ws_.is_open()) co_await ws_.async_close(websocket::close_reason{}, kAsTuple);
  }

  void abort() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  websocket::stream<NextLayer> ws_;
  beast::flat_buffer buffer_;
};

using PlainWs = WsTransport<tcp::socket>;
using TlsWs = WsTransport<asio::ssl::stream<tcp::socket>>;

// What the handshake needs of the URL.
struct Target {
  bool tls = false;
  std::string host;         // for name resolution and TLS: an IPv6 literal without brackets
  std::string port;         // digits
  std::string host_header;  // the authority as written, without user information
  std::string path;         // path and query
};

// One attempt at opening the websocket; lives on the connection's strand so that a time-out or
// a cancelled caller can close whatever is open at that moment.
struct Attempt {
  explicit Attempt(const asio::any_io_executor& strand) : resolver(strand) {}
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
  auto& ws = transport->ws();

  auto [resolve_ec, endpoints] = co_await attempt->resolver.async_resolve(target.host, target.port, kAsTuple);
  if (resolve_ec) co_return fail(resolve_ec);
  if (attempt->aborted) co_return fail(asio::error::operation_aborted);
  auto& socket = beast::get_lowest_layer(ws);
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, kAsTuple);
  if (connect_ec) co_return fail(connect_ec);
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return fail(ec);

  if constexpr (std::is_same_v<Ws, TlsWs>) {
    if (auto named = tls::name_server(ws.next_layer().native_handle(), target.host, check_certificate); !named)
      co_return std::move(named).error();
    auto [tls_ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, kAsTuple);
    if (tls_ec) co_return fail(tls_ec);
  }

  // Header values go out as visible ASCII only; this is found once the connection is open.
  if (token) {
    for (unsigned char c : *token)
      if (c >= 128) co_return Error("invalid header value");
  }
  ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& request) {
    namespace http = beast::http;
    request.erase(http::field::user_agent);
    // Beast writes its own order and a lower-case "upgrade"; put the handshake lines the way
    // every other client of this relay writes them.
    const std::string key(request[http::field::sec_websocket_key]);
    for (auto f : {http::field::connection, http::field::upgrade, http::field::sec_websocket_version,
                   http::field::sec_websocket_key})
      request.erase(f);
    request.insert(http::field::connection, "Upgrade");
    request.insert(http::field::upgrade, "websocket");
    request.insert(http::field::sec_websocket_version, "13");
    request.insert(http::field::sec_websocket_key, key);
    if (token) request.set("authorization", "Bearer " + *token);
  }));
  auto [handshake_ec] = co_await ws.async_handshake(target.host_header, target.path, kAsTuple);
  if (handshake_ec) co_return fail(handshake_ec);
  co_return std::shared_ptr<Transport>(std::move(transport));
}

asio::any_io_executor base_executor(const asio::any_io_executor& executor) {
  if (auto s = executor.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  if (auto s = executor.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return executor;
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
  auto config = tls::client_config(accept_invalid_certs);
  if (!config) co_return std::move(config).error();
  auto could_not = [&](const std::string& why) { return Error("Could not connect to " + url + ": " + why); };
  if (target->port.empty()) co_return could_not("URL scheme not supported");

  const auto executor = base_executor(co_await asio::this_coro::executor);
  const asio::any_io_executor strand = asio::make_strand(executor);
  auto attempt = std::make_shared<Attempt>(strand);
  auto [done_tx, done_rx] = channel<Opened>(1);
  auto run = [](std::shared_ptr<Attempt> attempt, asio::awaitable<Opened> work,
                Sender<Opened> done) -> asio::awaitable<void> {
    auto opened = co_await std::move(work);
    if (attempt->aborted) co_return;  // nobody waits for it: the socket closes with `opened`
    done.try_send(opened);
  };
  if (target->tls) {
    auto t = std::make_shared<TlsWs>(strand, **config);
    attempt->transport = t;
    asio::co_spawn(strand, run(attempt, open(attempt, t, *target, token, !accept_invalid_certs), std::move(done_tx)),
                   [](std::exception_ptr) {});
  } else {
    auto t = std::make_shared<PlainWs>(strand);
    attempt->transport = t;
    asio::co_spawn(strand, run(attempt, open(attempt, t, *target, token, false), std::move(done_tx)),
                   [](std::exception_ptr) {});
  }

  // Whatever ends this wait without a websocket (time-out, failure, a cancelled caller) closes
  // what the attempt has opened so far.
  struct AbortUnlessTaken {
    std::shared_ptr<Attempt> attempt;
    asio::any_io_executor strand;
    ~AbortUnlessTaken() {
      if (attempt) asio::post(strand, [a = std::move(attempt)] { a->abort(); });
    }
  } guard{attempt, strand};

  asio::steady_timer deadline(executor, options.connect_timeout);
  auto outcome = co_await (done_rx.recv() || deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    co_return could_not("no answer within " + std::to_string(options.connect_timeout.count()) + " ms");
  }
  auto opened = std::get<0>(std::move(outcome));
  if (!opened) co_return could_not("connection attempt ended");
  if (!*opened) co_return could_not(opened->error().message());
  guard.attempt.reset();
  co_return start_connection(executor, strand, std::move(opened->value()), options);
}

}  // namespace vardune::mux

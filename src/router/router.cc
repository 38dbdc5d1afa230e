#include "router/router.h"

#include <array>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/as_tuple.h"
#include "serve/io_executor.h"
#include "serve/listener.h"
#include "tcp/connect_target.h"
#include "tls/tls.h"


namespace vardune::router {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Upgraded connections are copied through 8 KiB per direction; bodies through 64 KiB, which
// keeps a 1 GiB transfer from costing a million small reads and writes.
constexpr std::size_t kChunk = 8192;
constexpr std::size_t kBodyChunk = 65536;
// As large a head as common HTTP servers take; past it the connection gets 431 and is closed,
// so a peer that never ends its head costs at most this much.
constexpr std::uint32_t kHeaderLimit = 417792;

using RequestParser = http::request_parser<http::buffer_body>;
using ResponseParser = http::response_parser<http::buffer_body>;

enum class After { kNext, kClose };

void shutdown_send(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

using TargetStream = std::variant<tcp::socket, tls::TlsStream>;
void shutdown_send(tls::TlsStream& stream) { shutdown_send(stream.next_layer()); }

asio::awaitable<Result<TargetStream>> open_target(const RouterRoute& route, std::chrono::milliseconds timeout) {
  const spec::TargetAddr address{route.host, route.port, route.tls};
  auto addresses = co_await vardune::tcp::resolve_target(address);
  if (!addresses) co_return std::move(addresses).error();
  auto socket = co_await vardune::tcp::connect_target(*addresses, timeout);
  if (!socket) co_return std::move(socket).error();
  if (!route.tls) co_return TargetStream(std::in_place_index<0>, std::move(*socket));
  // Local https targets are not verified: they are the user's own services.
  auto stream = co_await tls::connect(std::move(*socket), route.host);
  if (!stream) co_return std::move(stream).error();
  co_return TargetStream(std::in_place_index<1>, std::move(*stream));
}

struct RelayOutcome {
  boost::system::error_code read;
  boost::system::error_code write;
};

/// Copies one message whose head `in_parser` has read to `out`, the body through one 64 KiB
/// buffer as it arrives. The head goes out as it came in, header names in their own case.
template <bool kRequest, class In, class Out>
asio::awaitable<RelayOutcome> relay(In& in, beast::flat_buffer& in_buffer, http::parser<kRequest, http::buffer_body>& in_parser,
                                    Out& out) {
  RelayOutcome outcome;
  http::serializer<kRequest, http::buffer_body> serializer{in_parser.get()};
  if (auto [ec, n] = co_await http::async_write_header(out, serializer, kTuple); ec) {
    outcome.write = ec;
    co_return outcome;
  }
  std::vector<char> chunk(kBodyChunk);
  while (!serializer.is_done()) {
    auto& body = in_parser.get().body();
    if (!in_parser.is_done()) {
      body.data = chunk.data();
      body.size = chunk.size();
      auto [ec, n] = co_await http::async_read(in, in_buffer, in_parser, kTuple);
      if (ec && ec != http::error::need_buffer) {
        outcome.read = ec;
        co_return outcome;
      }
      body.size = chunk.size() - body.size;
      body.data = chunk.data();
      body.more = !in_parser.is_done();
    } else {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    auto [ec, n] = co_await http::async_write(out, serializer, kTuple);
    if (ec && ec != http::error::need_buffer) {
      outcome.write = ec;
      co_return outcome;
    }
  }
  co_return outcome;
}

/// One direction of an upgraded connection: first what was read past the heads, then
/// everything else; the end of `from` becomes the end of what `to` receives.
template <class From, class To>
asio::awaitable<void> pump(From& from, beast::flat_buffer& pending, To& to) {
  if (pending.size() > 0) {
    co_await asio::async_write(to, pending.data(), asio::use_awaitable);
    pending.consume(pending.size());
  }
  std::array<char, kChunk> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    if (n > 0) co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::use_awaitable);
    if (!ec) continue;
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      shutdown_send(to);
      co_return;
    }
    // A failure ends both directions.
    throw boost::system::system_error(ec);
  }
}

template <class A, class B>
asio::awaitable<void> upgrade_task(A& visitor, beast::flat_buffer& visitor_pending, B& target,
                                   beast::flat_buffer& target_pending) {
  try {
    co_await (pump(visitor, visitor_pending, target) && pump(target, target_pending, visitor));
  } catch (const std::exception&) {
    // Either side went away; nobody is told.
  }
}

/// A generated answer with only a status. When the request's body was not read, the connection
/// cannot carry another request and is closed.
asio::awaitable<After> answer_bare(tcp::socket& visitor, RequestParser& request, http::status status) {
  const bool close = !request.is_done() || !request.get().keep_alive();
  http::response<http::empty_body> res{status, request.get().version()};
  res.keep_alive(!close);
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(visitor, res, kTuple);
  co_return ec || close ? After::kClose : After::kNext;
}

/// The head of a bridged 101: Upgrade is the visitor's own value and Connection "upgrade". The
/// target's headers keep their names as it spelled them and their order; a second Upgrade or
/// Connection goes, and one the target left out is added at the end.
void bridged_head(http::fields& head, const std::string& upgrade) {
  std::vector<std::pair<std::string, std::string>> fields;
  bool has_upgrade = false, has_connection = false;
  for (const auto& f : head) {
    if (f.name() == http::field::upgrade || f.name() == http::field::connection) {
      bool& seen = f.name() == http::field::upgrade ? has_upgrade : has_connection;
      if (seen) continue;
      seen = true;
      fields.emplace_back(f.name_string(), f.name() == http::field::upgrade ? upgrade : "upgrade");
      continue;
    }
    fields.emplace_back(f.name_string(), f.value());
  }
  if (!has_upgrade) fields.emplace_back("upgrade", upgrade);
  if (!has_connection) fields.emplace_back("connection", "upgrade");
  for (auto it = head.begin(); it != head.end();) it = head.erase(it);
  for (const auto& [name, value] : fields) head.insert(name, value);
}

template <class Stream>
asio::awaitable<After> exchange(tcp::socket& visitor, beast::flat_buffer& visitor_buffer, RequestParser& request,
                                Stream& target, std::optional<std::string> upgrade) {
  const bool keep_alive = request.get().keep_alive();
  const bool head = request.get().method() == http::verb::head;
  const auto sent = co_await relay(visitor, visitor_buffer, request, target);
  if (sent.read) co_return After::kClose;
  if (sent.write) co_return co_await answer_bare(visitor, request, http::status::bad_gateway);

  beast::flat_buffer target_buffer;
  for (;;) {
    ResponseParser response;
    response.header_limit(kHeaderLimit);
    response.body_limit(boost::none);
    if (head) response.skip(true);
    if (auto [ec, n] = co_await http::async_read_header(target, target_buffer, response, kTuple); ec) {
      co_return co_await answer_bare(visitor, request, http::status::bad_gateway);
    }
    auto& res = response.get();
    const unsigned code = res.result_int();
    if (code == 101 && upgrade) {
      bridged_head(res, *upgrade);
      http::response_serializer<http::buffer_body> serializer{res};
      if (auto [ec, n] = co_await http::async_write_header(visitor, serializer, kTuple); ec) co_return After::kClose;
      co_await upgrade_task(visitor, visitor_buffer, target, target_buffer);
      co_return After::kClose;
    }
    const auto got = co_await relay(target, target_buffer, response, visitor);
    if (got.read || got.write) co_return After::kClose;
    // An interim answer (100 Continue, 103 Early Hints) is followed by the real one.
    if (code >= 100 && code < 200 && code != 101) continue;
    if (code == 101 || !keep_alive || res.need_eof()) co_return After::kClose;
    co_return After::kNext;
  }
}

asio::awaitable<After> handle_request(tcp::socket& visitor, beast::flat_buffer& visitor_buffer, RequestParser& request,
                                      const Router& router) {
  auto& req = request.get();
  const RouterRoute* route = choose_route(router, request_path(req.target()));
  if (!route) co_return co_await answer_bare(visitor, request, http::status::bad_gateway);
  if (route->strip_prefix) {
    auto target = strip_target(req.target(), route->prefix);
    if (!target) co_return co_await answer_bare(visitor, request, http::status::bad_request);
    req.target(*target);
  }
  std::optional<std::string> upgrade;
  if (auto it = req.find(http::field::upgrade); it != req.end()) upgrade = std::string(it->value());

  auto target = co_await open_target(*route, router.connect_timeout);
  if (!target) co_return co_await answer_bare(visitor, request, http::status::bad_gateway);
  if (auto* plain = std::get_if<tcp::socket>(&*target)) {
    co_return co_await exchange(visitor, visitor_buffer, request, *plain, std::move(upgrade));
  }
  co_return co_await exchange(visitor, visitor_buffer, request, std::get<tls::TlsStream>(*target), std::move(upgrade));
}

bool is_malformed(const boost::system::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_target).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::header_limit;
}

asio::awaitable<void> connection_task(tcp::socket socket, std::shared_ptr<const Router> router) {
  try {
    co_await serve_connection(std::move(socket), std::move(router));
  } catch (...) {
    // A visitor's connection is never reported.
  }
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router) {
  beast::flat_buffer buffer;
  for (;;) {
    RequestParser request;
    request.header_limit(kHeaderLimit);
    request.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(socket, buffer, request, kTuple);
    if (ec) {
      // Heads that cannot be parsed get the usual answers; then the connection is given up.
      const char* answer = ec == http::error::header_limit ? "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                           : is_malformed(ec)                ? "HTTP/1.1 400 Bad Request\r\n"
                                                             : nullptr;
      if (answer) {
        const std::string bytes = std::string(answer) + "Content-Length: 0\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
      }
      break;
    }
    if (co_await handle_request(socket, buffer, request, *router) == After::kClose) break;
  }
  shutdown_send(socket);
}

asio::awaitable<void> accept_task(tcp::acceptor listener, [[maybe_unused]] FolderServers folders,
                                  std::shared_ptr<const Router> router) {
  // A coroutine, unlike the file server's: its frame keeps the folder servers running. The
  // handler is named first: a capturing closure in the co_await's expression is destroyed twice
  // (docs/coroutines.md).
  std::function<asio::awaitable<void>(tcp::socket)> serve_one = [router](tcp::socket socket) {
    return connection_task(std::move(socket), router);
  };
  co_await serve::accept_each(std::move(listener), std::move(serve_one));
}

asio::awaitable<Result<Started>> start(std::vector<spec::Route> routes, std::chrono::milliseconds connect_timeout) {
  // Dropped on every early return, which stops the file servers started so far.
  FolderServers folders;
  auto table = std::make_shared<Router>();
  table->connect_timeout = connect_timeout;
  for (auto& route : routes) {
    if (const auto* folder = std::get_if<spec::Folder>(&route.target)) {
      auto started = co_await serve::start(folder->path);
      if (!started) co_return std::move(started).error();
      table->routes.push_back({route.prefix, "127.0.0.1", started->port, false, true});
      folders.push_back(std::move(started->guard));
    } else {
      const auto& addr = std::get<spec::TargetAddr>(route.target);
      table->routes.push_back({route.prefix, addr.host, addr.port, addr.tls, false});
    }
  }
  const auto ex = serve::io_executor(co_await asio::this_coro::executor);
  auto listener = serve::bind_loopback(ex);
  if (!listener) co_return std::move(listener).error();
  std::vector<RouterRoute> copy = table->routes;
  Task task = spawn(ex, accept_task(std::move(listener->acceptor), std::move(folders), std::move(table)));
  co_return Started{listener->port, serve::TaskGuard(std::move(task)), std::move(copy)};
}

}  // namespace vardune::router

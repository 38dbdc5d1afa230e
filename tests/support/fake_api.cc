#include "support/fake_api.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vardune::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr std::string_view kPrefix = "/@vardune/api";

// A missing header is nullopt and an empty one is an empty string, so the log tells them apart.
std::optional<std::string> header(const http::request<http::string_body>& request, http::field name) {
  auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return std::string(it->value());
}
}  // namespace

struct FakeApi::Impl {
  asio::io_context io;
  // Set when the API is served over TLS.
  std::unique_ptr<asio::ssl::context> tls;
  // Port 0 lets the system choose a free port; port() reads back which one.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;

  mutable std::mutex mu;
  std::map<std::string, std::vector<ApiReply>> replies;
  // How many requests each path has been answered from since on() last set its replies.
  std::map<std::string, std::size_t> served;
  std::vector<std::string> hanging;
  std::vector<std::string> held;
  std::vector<ApiRequest> log;
  // Held requests wait on this timer; release() cancels it to wake them.
  asio::steady_timer released{io, asio::steady_timer::time_point::max()};

  /// Logs the request; true when it must wait for release().
  bool arrive(const ApiRequest& request) {
    std::lock_guard lock(mu);
    log.push_back(request);
    return std::find(held.begin(), held.end(), request.path) != held.end();
  }

  bool is_held(const std::string& path) {
    std::lock_guard lock(mu);
    return std::find(held.begin(), held.end(), path) != held.end();
  }

  /// The answer for one request that has arrived; nullopt to hang it.
  std::optional<ApiReply> answer(const ApiRequest& request) {
    std::lock_guard lock(mu);
    if (std::find(hanging.begin(), hanging.end(), request.path) != hanging.end()) return std::nullopt;
    auto it = replies.find(request.path);
    if (it == replies.end() || it->second.empty()) return ApiReply{404, R"({"error":"not found"})"};
    std::size_t& n = served[request.path];
    // Replies are given in order and the last one repeats. With two replies, n = 0 takes the
    // first, and n = 1, 5 or any higher count takes the second.
    ApiReply reply = it->second[std::min(n, it->second.size() - 1)];
    ++n;
    // The reply is counted even when this check fails, so a 401 still moves the script on. When a
    // reply demands an authorization, any other value, or none, gets 401.
    if (reply.require_authorization && request.authorization != reply.require_authorization) {
      return ApiReply{401, R"({"error":"unauthorized"})"};
    }
    return reply;
  }

  // Sends `bytes` and closes; the client's own close is awaited first, since closing with its
  // bytes unread would reset the connection rather than end the body.
  static asio::awaitable<void> send_raw(tcp::socket& socket, const std::string& bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    boost::system::error_code ignored;
    // Only the sending side is shut. The read loop then drains until the client closes or the read
    // fails.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    char sink[4096];
    for (;;) {
      auto [rec, got] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
    }
  }

  // Over TLS a raw answer is written as it stands and the connection then ends.
  static asio::awaitable<void> send_raw(asio::ssl::stream<tcp::socket>& stream, const std::string& bytes) {
    // Errors are ignored, and the TLS shutdown is tried even after a failed write.
    co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await serve(stream);
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      // One buffer serves the whole connection, so bytes of a next request that were read along
      // with this one are kept for the next turn.
      auto [ec, n] = co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ApiRequest logged;
      logged.method = std::string(request.method_string());
      std::string target(request.target());
      // "/@vardune/api/info" is logged as "/info"; a target without the prefix, such as "/info",
      // is logged unchanged.
      logged.path = target.starts_with(kPrefix) ? target.substr(kPrefix.size()) : target;
      logged.authorization = header(request, http::field::authorization);
      logged.content_type = header(request, http::field::content_type);
      logged.user_agent = header(request, http::field::user_agent);
      logged.body = request.body();
      logged.at = std::chrono::steady_clock::now();
      // The request is logged before it is held, so requests() shows it while it waits. is_held is
      // checked again after each wake, because cancel wakes the waiters of every path, and those
      // still held wait again.
      if (arrive(logged)) {
        while (is_held(logged.path)) co_await released.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      std::optional<ApiReply> reply = answer(logged);
      if (!reply) {
        // Held: the connection stays open, unanswered, until the server stops.
        asio::steady_timer forever(socket.get_executor(), std::chrono::hours(24));
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      // A raw reply skips HTTP framing and ends the connection, whatever keep-alive asked for.
      if (reply->raw) {
        co_await send_raw(socket, *reply->raw);
        co_return;
      }
      http::response<http::string_body> response{static_cast<http::status>(reply->status), request.version()};
      response.set(http::field::content_type, "application/json");
      for (const auto& [name, value] : reply->headers) response.set(name, value);
      // These statuses carry no body on the wire.
      if (reply->status != 204 && reply->status != 304 && reply->status >= 200) response.body() = reply->body;
      // The connection stays open only when the request asked for keep-alive; otherwise the loop
      // ends after this write.
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      auto [wec, wn] = co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
      if (wec || !request.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> serve_plain(tcp::socket socket) { co_await serve(socket); }

  // The loop ends at the first accept error, for example once io is stopped.
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (tls) {
        asio::co_spawn(io, serve_tls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io, serve_plain(std::move(socket)), asio::detached);
      }
    }
  }
};

FakeApi::FakeApi(FakeApiOptions options) : impl_(std::make_unique<Impl>()) {
  if (!options.cert_pem.empty()) {
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    impl_->tls->use_certificate_chain(asio::buffer(options.cert_pem), ec);
    // The key is loaded only when the chain loaded, so ec holds the first failure.
    if (!ec) impl_->tls->use_private_key(asio::buffer(options.key_pem), asio::ssl::context::pem, ec);
    // A test API that cannot serve what the test asked for is a broken test, not an outcome.
    if (ec) throw std::runtime_error("cannot load the test API's certificate: " + ec.message());
  }
  // The acceptor already listens, because it was opened in Impl, so a test can connect as soon as
  // the constructor returns.
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeApi::~FakeApi() {
  // stop() abandons coroutines in the middle of their waits, held and hanging requests included.
  // join waits for run() to return before Impl is destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t FakeApi::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeApi::url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

void FakeApi::on(const std::string& path, std::vector<ApiReply> replies) {
  std::lock_guard lock(impl_->mu);
  // Replacing the list also resets the count, so a new script starts from its first reply.
  impl_->replies[path] = std::move(replies);
  impl_->served[path] = 0;
}

void FakeApi::hang(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  // No call removes a path from hanging, so a hang lasts as long as the server.
  impl_->hanging.push_back(path);
}

void FakeApi::hold(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->held.push_back(path);
}

void FakeApi::release(const std::string& path) {
  // Runs on the server thread, where the held coroutines check is_held, so a request either sees
  // its path gone or is parked on the timer when cancel comes. A release before the request
  // arrives means it is not held at all.
  asio::post(impl_->io, [impl = impl_.get(), path] {
    {
      std::lock_guard lock(impl->mu);
      std::erase(impl->held, path);
    }
    impl->released.cancel();
  });
}

void FakeApi::serve_account(const std::string& token) {
  on("/info", ApiReply{200, std::string(kTestServerInfo)});
  // /whoami answers only to "Bearer " followed by the token; any other authorization gets 401.
  on("/whoami", ApiReply{200, R"({"username":"ada"})", "Bearer " + token});
}

std::vector<ApiRequest> FakeApi::requests() const {
  std::lock_guard lock(impl_->mu);
  // A copy, so the caller can read it while the server goes on logging.
  return impl_->log;
}

std::vector<ApiRequest> FakeApi::requests(std::string_view path) const {
  std::vector<ApiRequest> out;
  for (auto& r : requests()) {
    // Only exact matches of the stripped path are kept.
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vardune::testing

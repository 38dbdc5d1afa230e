#include "connect/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "base/runtime.h"
#include "base/sleep.h"
#include "base/task.h"
#include "config/config.h"
#include "connect/messages.h"
#include "connect/share_link.h"
#include "session/relay_url.h"
#include "tunnel/backoff.h"
#include "tunnel/info.h"

namespace vardune::connect {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// After this many joins answered "(invalid_code)" since the last loss, the share is given up.
constexpr std::uint32_t kInvalidCodeRetries = 6;

// co_spawn (under `||`) needs results that can be made empty.
using JoinAttempt = std::optional<Result<Joined>>;

asio::awaitable<JoinAttempt> join_attempt(std::string url, std::string code, bool accept_invalid_certs,
                                          mux::MuxOptions options) {
  co_return co_await join(std::move(url), std::move(code), accept_invalid_certs, options);
}

/// The join's result, or nothing when the stop signal came first.
asio::awaitable<JoinAttempt> join_unless_stopped(const std::string& url, const std::string& code, bool accept,
                                                 const mux::MuxOptions& options, const session::StopSignal& stop) {
  auto raced = co_await (join_attempt(url, code, accept, options) || session::stopped(stop));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::nullopt;
}

/// False when the stop signal came first.
asio::awaitable<bool> sleep_unless_stopped(std::chrono::milliseconds wait, const session::StopSignal& stop) {
  auto raced = co_await (sleep_for(wait) || session::stopped(stop));
  co_return raced.index() == 0 && std::get<0>(raced);
}

nlohmann::json bye_message() { return nlohmann::json{{"type", "bye"}}; }

asio::awaitable<void> goodbye(std::shared_ptr<mux::Mux> mux) {
  Status said = co_await mux->send_json(bye_message());
  // The time for goodbyes is up (this wait was cancelled), or the connection is gone already.
  if (!said) {
    mux->drop();
    co_return;
  }
  co_await mux->close();
}

/// "bye" and the websocket Close, given up after `limit` so that a stuck relay cannot hold up
/// the end of the run.
asio::awaitable<void> say_goodbye(std::shared_ptr<mux::Mux> mux, std::chrono::milliseconds limit) {
  co_await (goodbye(std::move(mux)) || sleep_for(limit));
}

/// A joiner serves no streams: each one the server opens is dropped, which resets it.
asio::awaitable<void> refuse_streams(Receiver<mux::IncomingStream>& streams) {
  // Not `while (co_await ...)`: g++ 12 mishandles a co_await in a loop condition.
  for (;;) {
    std::optional<mux::IncomingStream> stream = co_await streams.recv();
    if (!stream) co_return;
  }
}

/// The reason of the server's "bye", or nothing when the connection ends first.
asio::awaitable<std::optional<std::string>> watch_control(Receiver<nlohmann::json>& control) {
  for (;;) {
    std::optional<nlohmann::json> message = co_await control.recv();
    if (!message) co_return std::nullopt;
    if (auto reason = read_bye(*message)) co_return reason;
  }
}

struct LiveEnd {
  enum class Kind { kStopped, kBye, kLost } kind = Kind::kLost;
  std::string reason;
};

asio::awaitable<LiveEnd> watch(Joined& joined) {
  auto raced = co_await (refuse_streams(joined.streams) || watch_control(joined.control));
  if (raced.index() == 1 && std::get<1>(raced)) co_return LiveEnd{LiveEnd::Kind::kBye, std::move(*std::get<1>(raced))};
  co_return LiveEnd{};
}

asio::awaitable<LiveEnd> live(Joined& joined, const session::StopSignal& stop) {
  auto raced = co_await (watch(joined) || session::stopped(stop));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return LiveEnd{LiveEnd::Kind::kStopped, {}};
}

}  // namespace

asio::awaitable<Result<Joined>> join(std::string url, std::string code, bool accept_invalid_certs,
                                     mux::MuxOptions options) {
  Result<mux::Connection> connection = co_await mux::connect(url, std::nullopt, accept_invalid_certs, options);
  if (!connection) co_return std::move(connection).error();
  // Returning early drops the connection's handles, which closes it.
  mux::Connection& c = *connection;
  Status sent = co_await c.mux->send_json(tunnel::hello_message("joiner", std::nullopt));
  if (!sent) co_return std::move(sent).error();
  Result<nlohmann::json> hello = co_await mux::expect(c.control, "hello");
  if (!hello) co_return std::move(hello).error();
  sent = co_await c.mux->send_json(join_message(code));
  if (!sent) co_return std::move(sent).error();
  Result<nlohmann::json> joined = co_await mux::expect(c.control, "joined");
  if (!joined) co_return std::move(joined).error();
  Result<JoinedInfo> info = read_joined(*joined);
  if (!info) co_return std::move(info).error();
  co_return Joined{std::move(c.mux), std::move(c.incoming), std::move(c.control), info->port, info->online};
}

namespace {

asio::awaitable<Status> run_here(ConnectOptions options, UnboundedSender<ConnectEvent> events,
                                 session::StopSignal stop, ConnectTimings timings);

}  // namespace

asio::awaitable<Status> run_connect(ConnectOptions options, UnboundedSender<ConnectEvent> events,
                                    session::StopSignal stop, ConnectTimings timings) {
  // The share takes a worker of its own where one is free: its relay connections, the local
  // listener and socket, and every stream and flow between them all live there.
  const auto worker = next_worker(base_executor(co_await asio::this_coro::executor));
  co_return co_await asio::co_spawn(
      worker, run_here(std::move(options), std::move(events), std::move(stop), timings), asio::use_awaitable);
}

namespace {

asio::awaitable<Status> run_here(ConnectOptions options, UnboundedSender<ConnectEvent> events,
                                 session::StopSignal stop, ConnectTimings timings) {
  Result<ShareLink> link = parse_share_link(options.link, options.server);
  if (!link) co_return std::move(link).error();
  Result<config::Config> settings = config::load();
  if (!settings) co_return std::move(settings).error();
  const bool accept_invalid_certs = settings->accept_invalid_certs;
  const std::string url = session::relay_ws_url(link->server);
  events.send(ConnectEvent{ConnectEvent::Connecting{}});

  JoinAttempt first = co_await join_unless_stopped(url, link->code, accept_invalid_certs, timings.mux, stop);
  if (!first) co_return Status{};
  if (!*first) co_return std::move(*first).error();
  std::optional<Joined> joined(std::move(**first));

  const auto executor = base_executor(co_await asio::this_coro::executor);
  const PortResolver* resolver = options.port_in_use ? &options.port_in_use : nullptr;
  const std::uint16_t wanted = options.port.value_or(joined->port);
  // The resolver may sit at a prompt for as long as the user likes: keep it on the blocking pool,
  // away from the workers that carry the relay connection's keepalives.
  Result<LocalSide> local =
      co_await run_blocking([&executor, &options, wanted, resolver] { return bind_local(executor, options.bind, wanted, resolver); });
  if (!local) {
    co_await say_goodbye(std::move(joined->mux), timings.goodbye_timeout);
    co_return std::move(local).error();
  }
  events.send(ConnectEvent{ConnectEvent::Forwarding{options.bind, local->port, link->name, joined->online}});

  auto slot = std::make_shared<MuxSlot>(joined->mux);
  // Aborted when the run ends, whichever way: the listener and the socket close with them.
  const ScopedTask accept_task(spawn(executor, accept_tcp_task(std::move(local->listener), slot)));
  const ScopedTask relay_task(spawn(executor, udp_relay_task(std::move(local->socket), slot, timings.flows)));
  tunnel::Backoff backoff;

  for (;;) {
    LiveEnd end = co_await live(*joined, stop);
    std::shared_ptr<mux::Mux> current = slot->take();
    joined->mux.reset();
    if (end.kind == LiveEnd::Kind::kStopped) {
      if (current) co_await say_goodbye(std::move(current), timings.goodbye_timeout);
      events.send(ConnectEvent{ConnectEvent::Stopped{}});
      co_return Status{};
    }
    if (end.kind == LiveEnd::Kind::kBye) {
      events.send(ConnectEvent{ConnectEvent::Disconnected{std::move(end.reason)}});
      co_return Status{};
    }

    current.reset();
    joined.reset();
    std::optional<std::string> pending;
    std::uint32_t invalid_codes = 0;
    while (!joined) {
      events.send(ConnectEvent{ConnectEvent::Reconnecting{std::exchange(pending, std::nullopt), backoff.secs()}});
      const bool waited =
          co_await sleep_unless_stopped(timings.backoff_unit * static_cast<long>(backoff.secs()), stop);
      JoinAttempt again;
      if (waited) again = co_await join_unless_stopped(url, link->code, accept_invalid_certs, timings.mux, stop);
      if (!again) {
        events.send(ConnectEvent{ConnectEvent::Stopped{}});
        co_return Status{};
      }
      if (*again) {
        joined.emplace(std::move(**again));
        slot->put(joined->mux);
        backoff.succeeded();
        events.send(ConnectEvent{ConnectEvent::Reconnected{}});
        break;
      }
      std::string text = again->error().message();
      if (text.find("(invalid_code)") != std::string::npos) ++invalid_codes;
      if (text.find("(not_found)") != std::string::npos || invalid_codes > kInvalidCodeRetries) {
        co_return Error(std::move(text));
      }
      backoff.failed();
      pending = std::move(text);
    }
  }
}

}  // namespace

}  // namespace vardune::connect

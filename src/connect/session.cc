/*
 * Runs one joined share from start to end. It parses the link, loads the settings, and joins the
 * relay (hello, then join, then joined). It then binds the local port and starts the accept and
 * UDP relay tasks. Next it waits for the live connection to end, racing the stop signal against a
 * watch that drops incoming streams and looks for "bye". The MuxSlot is the state it shares with
 * the forwarding tasks: filled after each join and emptied at each end, so those tasks open no
 * streams on a connection that is gone. After a loss it joins again with backoff until it
 * succeeds, is stopped, or meets a final error.
 */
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
#include "mux/relay_url.h"
#include "tunnel/backoff.h"
#include "tunnel/reconnect.h"
#include "tunnel/info.h"

namespace vardune::connect {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// After this many joins answered with the code "invalid_code" since the last loss, the share is
// given up.
constexpr std::uint32_t kInvalidCodeRetries = 6;

/// A joiner serves no streams: each one the server opens is dropped, which resets it.
asio::awaitable<void> refuse_streams(Receiver<mux::IncomingStream>& streams) {
  for (;;) {
    // Checked on each turn because the race in watch() cancels whichever side loses.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (cancelled(state)) co_return;
    std::optional<mux::IncomingStream> stream = co_await streams.recv();
    // The receiver has closed, so the connection is gone; each stream received before that is
    // dropped at the end of its turn.
    if (!stream) co_return;
  }
}

/// The reason of the server's "bye", or nothing when the connection ends first.
asio::awaitable<std::optional<std::string>> watch_control(Receiver<nlohmann::json>& control) {
  for (;;) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (cancelled(state)) co_return std::nullopt;
    std::optional<nlohmann::json> message = co_await control.recv();
    if (!message) co_return std::nullopt;
    if (auto reason = read_bye(*message)) co_return reason;
  }
}

struct LiveEnd {
  // kLost is the default: any end of the watch that is neither a stop nor a "bye" counts as a lost
  // connection.
  enum class Kind { kStopped, kBye, kLost } kind = Kind::kLost;
  std::string reason;
};

asio::awaitable<LiveEnd> watch(Joined& joined) {
  auto raced = co_await (refuse_streams(joined.streams) || watch_control(joined.control));
  // Only a "bye" seen by watch_control counts; refuse_streams winning, or the control channel
  // closing without one, gives kLost.
  if (raced.index() == 1 && std::get<1>(raced)) co_return LiveEnd{LiveEnd::Kind::kBye, std::move(*std::get<1>(raced))};
  co_return LiveEnd{};
}

asio::awaitable<LiveEnd> live(Joined& joined, const signals::StopSignal& stop) {
  // When the stop signal wins, the watch is cancelled and the end is kStopped, whatever the
  // connection was doing.
  auto raced = co_await (watch(joined) || signals::stopped(stop));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return LiveEnd{LiveEnd::Kind::kStopped, {}};
}

}  // namespace

asio::awaitable<Result<Joined>> join(std::string url, std::string code, bool accept_invalid_certs,
                                     mux::MuxOptions options) {
  // Each step must succeed in turn; the first one that fails returns its error and drops the
  // connection.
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
                                 signals::StopSignal stop, ConnectTimings timings);

}  // namespace

asio::awaitable<Status> run_connect(ConnectOptions options, UnboundedSender<ConnectEvent> events,
                                    signals::StopSignal stop, ConnectTimings timings) {
  // The share takes a worker of its own where one is free: its relay connections, the local
  // listener and socket, and every stream and flow between them all live there.
  const auto worker = next_worker(base_executor(co_await asio::this_coro::executor));
  // The rest of the run happens on the chosen worker; use_awaitable hands its Status back to this
  // caller.
  co_return co_await asio::co_spawn(
      worker, run_here(std::move(options), std::move(events), std::move(stop), timings), asio::use_awaitable);
}

namespace {

asio::awaitable<Status> run_here(ConnectOptions options, UnboundedSender<ConnectEvent> events,
                                 signals::StopSignal stop, ConnectTimings timings) {
  Result<ShareLink> link = parse_share_link(options.link, options.server);
  if (!link) co_return std::move(link).error();
  Result<config::Config> settings = config::load();
  if (!settings) co_return std::move(settings).error();
  const bool accept_invalid_certs = settings->accept_invalid_certs;
  const std::string url = mux::relay_ws_url(link->server);
  events.send(ConnectEvent{ConnectEvent::Connecting{}});

  std::optional<Result<Joined>> first =
      co_await tunnel::unless_stopped(join(url, link->code, accept_invalid_certs, timings.mux), stop);
  // Stopped during the first join: the run succeeds, and nothing is sent after Connecting.
  if (!first) co_return Status{};
  if (!*first) co_return std::move(*first).error();
  std::optional<Joined> joined(std::move(**first));

  const auto executor = base_executor(co_await asio::this_coro::executor);
  // An empty function means no resolver, so a port in use ends the bind with a PortInUse error.
  const PortResolver* resolver = options.port_in_use ? &options.port_in_use : nullptr;
  // Example: with no port option and "joined" naming 3000, the bind tries 3000 first.
  const std::uint16_t wanted = options.port.value_or(joined->port);
  // The resolver may sit at a prompt for as long as the user likes: keep it on the blocking pool,
  // away from the workers that carry the relay connection's keepalives.
  Result<LocalSide> local =
      co_await run_blocking([&executor, &options, wanted, resolver] { return bind_local(executor, options.bind, wanted, resolver); });
  if (!local) {
    // A failed bind leaves the share joined, so the relay is told goodbye before the error ends
    // the run.
    co_await mux::say_goodbye(std::move(joined->mux), true, timings.goodbye_timeout);
    co_return std::move(local).error();
  }
  events.send(ConnectEvent{ConnectEvent::Forwarding{options.bind, local->port, link->name, joined->online}});

  // The slot and joined->mux both hold the first connection until the first end.
  auto slot = std::make_shared<MuxSlot>(joined->mux);
  // Aborted when the run ends, whichever way: the listener and the socket close with them.
  const ScopedTask accept_task(spawn(executor, accept_tcp_task(std::move(local->listener), slot)));
  const ScopedTask relay_task(spawn(executor, udp_relay_task(std::move(local->socket), slot, timings.flows)));
  tunnel::Backoff backoff;

  for (;;) {
    LiveEnd end = co_await live(*joined, stop);
    std::shared_ptr<mux::Mux> current = slot->take();
    // Both references go, so the forwarding tasks find the slot empty and refuse new work until a
    // rejoin.
    joined->mux.reset();
    if (end.kind == LiveEnd::Kind::kStopped) {
      // Goodbye is said only on a stop; after a "bye" the server has already ended the share.
      if (current) co_await mux::say_goodbye(std::move(current), true, timings.goodbye_timeout);
      events.send(ConnectEvent{ConnectEvent::Stopped{}});
      co_return Status{};
    }
    if (end.kind == LiveEnd::Kind::kBye) {
      events.send(ConnectEvent{ConnectEvent::Disconnected{std::move(end.reason)}});
      co_return Status{};
    }

    current.reset();
    // The old connection and its channels are released before any new join starts.
    joined.reset();
    // Reset at each loss, so invalid codes are counted per reconnect; the seventh one (more than
    // six) makes the error final, while "not_found" is final at once.
    std::uint32_t invalid_codes = 0;
    tunnel::Retry<Joined> retry{
        .attempt = [&] { return join(url, link->code, accept_invalid_certs, timings.mux); },
        .announce = [&events](std::optional<std::string> error, std::uint64_t secs) {
          events.send(ConnectEvent{ConnectEvent::Reconnecting{std::move(error), secs}});
        },
        .final = [&invalid_codes](const Error& error) {
          if (error.server_code() == "invalid_code") ++invalid_codes;
          return error.server_code() == "not_found" || invalid_codes > kInvalidCodeRetries;
        },
        .unit = timings.backoff_unit};
    // The Backoff lives outside the loop, so this same object is passed to every reconnect.
    std::optional<Result<Joined>> again = co_await tunnel::reconnect(std::move(retry), backoff, stop);
    // Stopped while rejoining: this run also reports Stopped and succeeds.
    if (!again) {
      events.send(ConnectEvent{ConnectEvent::Stopped{}});
      co_return Status{};
    }
    // A final join error ends the run with that error; the bound port is released as the tasks are
    // aborted.
    if (!*again) co_return std::move(*again).error();
    joined.emplace(std::move(**again));
    // The forwarding tasks pick up the new connection from the slot; the listener and socket stay
    // as they were.
    slot->put(joined->mux);
    events.send(ConnectEvent{ConnectEvent::Reconnected{}});
  }
}

}  // namespace

}  // namespace vardune::connect

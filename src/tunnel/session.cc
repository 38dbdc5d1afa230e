#include "tunnel/session.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/co_spawn.hpp>

#include "base/runtime.h"
#include "base/system/allocator.h"
#include "base/sleep.h"
#include "base/task.h"
#include "config/config.h"
#include "mux/relay_url.h"
#include "tunnel/backoff.h"
#include "tunnel/reconnect.h"
#include "tunnel/register.h"

namespace vardune::tunnel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

namespace {

// Server codes of a failed re-registration that no retry can mend.
constexpr std::string_view kFinalCodes[] = {"unauthorized", "invalid_name", "name_taken", "name_reserved",
                                            "quota_exceeded"};

bool is_final(const Error& error) {
  return std::find(std::begin(kFinalCodes), std::end(kFinalCodes), error.server_code()) != std::end(kFinalCodes);
}

/// How serving a registered connection ended.
struct Outcome {
  enum class Kind { kLost, kBye, kError } kind = Kind::kLost;
  std::string text;
};

struct Session {
  spec::TunnelSpec spec;
  spec::TargetAddr target;
  UnboundedSender<TunnelEvent> events;
  signals::StopSignal stop;
  SessionOptions options;
  std::string url;
  std::string token;
  bool accept_invalid_certs = false;

  void emit(TunnelEvent event) { (void)events.send(std::move(event)); }

  asio::awaitable<Result<Registration>> attempt(std::optional<std::string> resume, std::optional<std::string> share) {
    return register_tunnel(url, token, accept_invalid_certs, spec, target, std::move(resume), std::move(share),
                           options.mux);
  }

  // Control messages until the connection ends or the relay ends the tunnel. Each message is
  // handled before the next wait, so a cancelled loop loses nothing it had taken.
  static asio::awaitable<Outcome> read_messages(Receiver<json>& control, UnboundedSender<TunnelEvent>& events) {
    for (;;) {
      const auto state = co_await asio::this_coro::cancellation_state;
      if (cancelled(state)) co_return Outcome{};
      auto message = co_await control.recv();
      if (!message) co_return Outcome{};
      auto action = read_control(*message);
      switch (action.kind) {
        case ControlAction::Kind::kIgnore:
          break;
        case ControlAction::Kind::kEvent:
          (void)events.send(std::move(*action.event));
          break;
        case ControlAction::Kind::kBye:
          co_return Outcome{Outcome::Kind::kBye, std::move(action.text)};
        case ControlAction::Kind::kError:
          co_return Outcome{Outcome::Kind::kError, std::move(action.text)};
      }
    }
  }

  // New streams until the connection ends; each gets a detached forwarding task. Only a tcp
  // tunnel carries UDP: behind an http or folder tunnel's port there may be a UDP service that
  // the owner never offered, so a "udp" stream there is reset.
  static asio::awaitable<Outcome> accept_streams(Receiver<mux::IncomingStream>& streams, asio::any_io_executor executor,
                                                 spec::TargetAddr target, spec::Shaping shaping, tcp::ForwardOptions forward,
                                                 bool carries_udp) {
    for (;;) {
      const auto state = co_await asio::this_coro::cancellation_state;
      if (cancelled(state)) co_return Outcome{};
      auto incoming = co_await streams.recv();
      if (!incoming) co_return Outcome{};
      if (incoming->meta.protocol == "udp" && !carries_udp) {
        incoming->stream.writer.reset();
      } else {
        (void)spawn(executor, tcp::serve_stream(std::move(incoming->stream), std::move(incoming->meta), target, shaping,
                                                forward));
      }
    }
  }

  asio::awaitable<Outcome> serve(Registration& reg) {
    auto raced = co_await (read_messages(reg.control, events) ||
                           accept_streams(reg.streams, reg.mux->executor(), target, spec.shape, options.forward,
                                          spec.kind == "tcp"));
    co_return raced.index() == 0 ? std::get<0>(std::move(raced)) : std::get<1>(std::move(raced));
  }

  // Ends a connection the session no longer uses: a Close, not a connection left pinging.
  asio::awaitable<void> release(Registration& reg, bool say_bye) {
    co_await mux::say_goodbye(reg.mux, say_bye, options.goodbye_timeout);
    system::note_connection_ended();
  }

  asio::awaitable<Status> run() {
    auto config = config::load();
    if (!config) co_return std::move(config).error();
    auto credentials = config::credentials(*config);
    if (!credentials) co_return std::move(credentials).error();
    url = mux::relay_ws_url(credentials->server);
    token = credentials->token;
    accept_invalid_certs = config->accept_invalid_certs;
    emit(TunnelEvent::Connecting{});

    auto first = co_await unless_stopped(attempt(std::nullopt, std::nullopt), stop);
    if (!first) co_return Status{};
    if (!*first) co_return std::move(*first).error();
    Registration reg = std::move(**first);
    emit(TunnelEvent::Online{reg.info});
    Backoff backoff;

    for (;;) {
      auto served = co_await unless_stopped(serve(reg), stop);
      if (!served) {
        co_await release(reg, true);
        emit(TunnelEvent::Closed{});
        co_return Status{};
      }
      if (served->kind == Outcome::Kind::kBye) {
        emit(TunnelEvent::Ended{served->text});
        co_await release(reg, false);
        co_return Status{};
      }
      if (served->kind == Outcome::Kind::kError) {
        co_await release(reg, false);
        co_return Error("Server error: " + served->text);
      }
      std::optional<Status> ended = co_await reconnect(reg, backoff);
      if (ended) co_return std::move(*ended);
    }
  }

  // After a loss: registers again until it works (nothing returned, `reg` then holds the new
  // connection), the stop signal comes, or the relay refuses for good (the session's result).
  asio::awaitable<std::optional<Status>> reconnect(Registration& reg, Backoff& backoff) {
    Retry<Registration> retry{
        .attempt = [this, &reg] { return attempt(reg.resume_token, reg.info.share_code); },
        .announce = [this](std::optional<std::string> error,
                           std::uint64_t secs) { emit(TunnelEvent::Reconnecting{std::move(error), secs}); },
        .final = is_final,
        .unit = options.backoff_unit};
    std::optional<Result<Registration>> again = co_await tunnel::reconnect(std::move(retry), backoff, stop);
    if (!again) {
      emit(TunnelEvent::Closed{});
      co_return Status{};
    }
    if (!*again) co_return Status(std::move(*again).error());
    Registration fresh = std::move(**again);
    const bool same = fresh.info.id == reg.info.id;
    co_await release(reg, false);
    reg = std::move(fresh);
    if (same) {
      emit(TunnelEvent::Reconnected{reg.info});
    } else {
      emit(TunnelEvent::Replaced{reg.info});
    }
    co_return std::nullopt;
  }
};

}  // namespace

namespace {

asio::awaitable<Status> run_here(Session session) { co_return co_await session.run(); }

}  // namespace

asio::awaitable<Status> run_session(spec::TunnelSpec spec, spec::TargetAddr target, UnboundedSender<TunnelEvent> events,
                                    signals::StopSignal stop, SessionOptions options) {
  // The session takes a worker of its own where one is free: its relay connections, their
  // streams and the local connections of those streams all live there.
  const auto worker = next_worker(base_executor(co_await asio::this_coro::executor));
  Session session{std::move(spec), std::move(target), std::move(events), std::move(stop), options};
  co_return co_await asio::co_spawn(worker, run_here(std::move(session)), asio::use_awaitable);
}

}  // namespace vardune::tunnel

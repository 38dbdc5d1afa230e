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
#include "session/relay_url.h"
#include "tunnel/backoff.h"
#include "tunnel/register.h"

namespace vardune::tunnel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

namespace {

// Re-registration failures that no retry can mend.
constexpr const char* kFatalCodes[] = {"(unauthorized)", "(invalid_name)", "(name_taken)", "(name_reserved)",
                                       "(quota_exceeded)"};

bool is_fatal(const std::string& text) {
  return std::any_of(std::begin(kFatalCodes), std::end(kFatalCodes),
                     [&](const char* code) { return text.find(code) != std::string::npos; });
}

// Racing needs a default-constructible result, which Result<T> is not.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> work) {
  co_return co_await std::move(work);
}

/// The work's result, or nothing when the stop signal came first (the work is then dropped).
template <class T>
asio::awaitable<std::optional<T>> unless_stopped(asio::awaitable<T> work, session::StopSignal stop) {
  auto raced = co_await (optional_of(std::move(work)) || session::stopped(std::move(stop)));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

/// True when the stop signal came first (or this wait was cancelled).
asio::awaitable<bool> sleep_unless_stopped(std::chrono::milliseconds d, session::StopSignal stop) {
  auto raced = co_await (sleep_for(d) || session::stopped(std::move(stop)));
  co_return raced.index() == 1 || !std::get<0>(raced);
}

asio::awaitable<void> goodbye(std::shared_ptr<mux::Mux> conn, bool say_bye) {
  if (say_bye) {
    json bye = json::object();  // not a braced list: g++ 12 refuses its array in a coroutine
    bye["type"] = "bye";
    Status said = co_await conn->send_json(std::move(bye));
    // The time for goodbyes is up (this wait was cancelled), or the connection is gone already.
    if (!said) {
      conn->drop();
      co_return;
    }
  }
  co_await conn->close();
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
  session::StopSignal stop;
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
    // A full outgoing queue must not hold up the end: past the limit the connection is dropped.
    co_await (goodbye(reg.mux, say_bye) || sleep_for(options.goodbye_timeout));
    system::note_connection_ended();
  }

  asio::awaitable<Status> run() {
    auto config = config::load();
    if (!config) co_return std::move(config).error();
    auto credentials = config::credentials(*config);
    if (!credentials) co_return std::move(credentials).error();
    url = session::relay_ws_url(credentials->server);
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
  // No break or continue after a co_await here: g++ 12 mishandles such jumps in coroutines.
  asio::awaitable<std::optional<Status>> reconnect(Registration& reg, Backoff& backoff) {
    std::optional<std::string> last_error;
    bool registered = false;
    while (!registered) {
      emit(TunnelEvent::Reconnecting{std::exchange(last_error, std::nullopt), backoff.secs()});
      const bool stopped_waiting =
          co_await sleep_unless_stopped(backoff.wait(options.backoff_unit, Backoff::draw()), stop);
      if (stopped_waiting) {
        emit(TunnelEvent::Closed{});
        co_return Status{};
      }
      std::optional<Result<Registration>> again =
          co_await unless_stopped(attempt(reg.resume_token, reg.info.share_code), stop);
      if (!again) {
        emit(TunnelEvent::Closed{});
        co_return Status{};
      }
      if (again->ok()) {
        Registration fresh = std::move(**again);
        const bool same = fresh.info.id == reg.info.id;
        co_await release(reg, false);
        reg = std::move(fresh);
        if (same) {
          emit(TunnelEvent::Reconnected{reg.info});
        } else {
          emit(TunnelEvent::Replaced{reg.info});
        }
        backoff.succeeded();
        registered = true;
      } else {
        std::string text = again->error().message();
        if (is_fatal(text)) co_return Status(Error(std::move(text)));
        backoff.failed();
        last_error = std::move(text);
      }
    }
    co_return std::nullopt;
  }
};

}  // namespace

namespace {

asio::awaitable<Status> run_here(Session session) { co_return co_await session.run(); }

}  // namespace

asio::awaitable<Status> run_session(spec::TunnelSpec spec, spec::TargetAddr target, UnboundedSender<TunnelEvent> events,
                                    session::StopSignal stop, SessionOptions options) {
  // The session takes a worker of its own where one is free: its relay connections, their
  // streams and the local connections of those streams all live there.
  const auto worker = next_worker(base_executor(co_await asio::this_coro::executor));
  Session session{std::move(spec), std::move(target), std::move(events), std::move(stop), options};
  co_return co_await asio::co_spawn(worker, run_here(std::move(session)), asio::use_awaitable);
}

}  // namespace vardune::tunnel

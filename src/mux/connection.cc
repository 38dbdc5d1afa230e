#include "mux/connection.h"

#include <algorithm>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/as_tuple.h"
#include "base/sleep.h"
#include "mux/control_json.h"
#include "mux/transport.h"

namespace vardune::mux {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Batches of up to this many queued messages leave in one write.
constexpr std::size_t kBatch = 64;

// Shared by the tasks of one connection; touched only on the connection's executor, except
// `writer_end`, which the session's close() watches.
struct ConnState {
  explicit ConnState(const asio::any_io_executor& executor)
      : silence_timer(executor), keepalive_timer(executor), writer_end(std::make_shared<WriterEnd>()) {}

  // The silence deadline covers only the reader's wait for the next message, not its waits for
  // room in a queue; a relay that stops reading shows instead as output that does not move (the
  // transport's stalled_since), which the same limit ends.
  bool reader_idle = false;
  Clock::time_point idle_since = Clock::now();
  bool reader_done = false;
  // Set once our Close is written: the reader gives up waiting for the relay's answer then.
  std::optional<Clock::time_point> close_deadline;
  asio::steady_timer silence_timer;
  // Cancelled when the writer ends. A race with a wait for the writer's end instead cost an
  // exception at every ping, the largest part of an idle connection's CPU.
  asio::steady_timer keepalive_timer;
  std::shared_ptr<WriterEnd> writer_end;
};

asio::awaitable<void> writer_task(std::shared_ptr<Transport> transport, Receiver<Message> queue,
                                  std::chrono::milliseconds close_answer_wait, std::shared_ptr<ConnState> state) {
  bool closing = false;
  bool going = true;
  std::vector<Message> batch;
  while (going) {
    std::optional<Message> message = co_await queue.recv();
    if (!message) {
      going = false;
    } else if (!message->stale()) {
      // Whatever else is queued goes along in the same write, up to a Close.
      batch.clear();
      batch.push_back(std::move(*message));
      while (batch.size() < kBatch && batch.back().kind != Message::Kind::kClose) {
        auto more = queue.try_recv();
        if (!more) break;
        if (!more->stale()) batch.push_back(std::move(*more));
      }
      if (batch.back().kind == Message::Kind::kClose) {
        // Nothing after the Close can go out: refuse it now rather than let it pile up.
        queue.close();
        closing = true;
      }
      const bool written = co_await transport->write(batch);
      batch.clear();  // the frames go back to the pool now, not at the next message
      going = written && !closing;
      if (written && closing) {
        state->close_deadline = Clock::now() + close_answer_wait;
        state->silence_timer.cancel();
      }
    }
  }
  queue.close();
  if (!closing) co_await transport->finish();
  state->writer_end->done.store(true);
  state->writer_end->changed.notify_all();
  state->keepalive_timer.cancel();
}

asio::awaitable<void> keepalive_task(Sender<Message> queue, std::chrono::milliseconds interval,
                                     std::shared_ptr<ConnState> state) {
  auto& timer = state->keepalive_timer;
  auto& end = *state->writer_end;
  for (;;) {
    if (end.done.load()) co_return;
    timer.expires_after(interval);
    co_await timer.async_wait(kTuple);
    if (end.done.load()) co_return;
    const bool queued = co_await queue.send(Message::text(std::string(kPingText)));
    if (!queued) co_return;
  }
}

asio::awaitable<void> silence_watchdog(std::shared_ptr<Transport> transport, std::chrono::milliseconds limit,
                                       std::shared_ptr<ConnState> state) {
  while (!state->reader_done) {
    const auto now = Clock::now();
    const bool answer_overdue = state->close_deadline && now >= *state->close_deadline;
    const auto stalled = transport->stalled_since();
    if (answer_overdue || (state->reader_idle && now >= state->idle_since + limit) ||
        (stalled && now >= *stalled + limit)) {
      transport->abort();  // the reader's pending read fails, and the reader ends
      co_return;
    }
    // A stall that begins after this look is seen at the next, at most `limit` later.
    auto next = state->reader_idle ? state->idle_since + limit : now + limit;
    if (stalled) next = std::min(next, *stalled + limit);
    if (state->close_deadline) next = std::min(next, *state->close_deadline);
    state->silence_timer.expires_at(next);
    co_await state->silence_timer.async_wait(kTuple);
  }
}

asio::awaitable<void> reader_task(std::shared_ptr<Transport> transport, std::weak_ptr<Mux> weak_mux,
                                  Sender<Message> pongs, Sender<nlohmann::json> control,
                                  Sender<IncomingStream> incoming, std::shared_ptr<ConnState> state) {
  bool going = true;
  while (going) {
    state->reader_idle = true;
    state->idle_since = Clock::now();
    std::optional<Transport::Incoming> in = co_await transport->read();
    state->reader_idle = false;
    // Every holder let go of the connection: its Close is on the way and nothing is left to
    // feed, but reading goes on until the relay answers, so that the socket does not close on
    // unread bytes (a reset, which may cost the relay our goodbye). The watchdog bounds it.
    std::shared_ptr<Mux> mux = in ? weak_mux.lock() : nullptr;
    if (!in) {
      going = false;
    } else if (!mux) {
      // dropped unread
    } else if (in->kind == Transport::Incoming::Kind::kPing) {
      (void)co_await pongs.send(Message::pong(in->data.view()));
    } else if (in->kind == Transport::Incoming::Kind::kText) {
      auto action = classify_control(in->data.view());
      if (action.kind == ControlAction::Kind::kPong) {
        (void)co_await pongs.send(Message::text(kPongText));
      } else if (action.kind == ControlAction::Kind::kDeliver) {
        going = co_await control.send(std::move(action.value));
      }
    } else if (auto opened = mux->dispatch(std::move(in->data))) {
      going = co_await incoming.send(std::move(*opened));
    }
  }
  // The relay's Close (or a broken rule) is answered at once: wake the writer if it sits idle.
  // A full queue means it is busy and sees the debt at its next write.
  if (transport->owes_close()) {
    Message nudge = Message::close();
    (void)pongs.try_send(nudge);
  }
  state->reader_done = true;
  state->silence_timer.cancel();
  if (auto mux = weak_mux.lock()) mux->shutdown();
  pongs.reset();
  control.reset();
  incoming.reset();
  state->writer_end->reader_done.store(true);
  state->writer_end->changed.notify_all();
}

template <class Work>
void start_task(const asio::any_io_executor& executor, Work work) {
  asio::co_spawn(executor, std::move(work), [](std::exception_ptr) {});
}

}  // namespace

ControlAction classify_control(std::string_view text) {
  auto value = read_control_json(text);
  if (!value || !value->is_object()) return {};
  auto type = value->find("type");
  if (type == value->end() || !type->is_string()) return {};
  const auto& name = type->get_ref<const std::string&>();
  if (name == "ping") return {ControlAction::Kind::kPong, {}};
  if (name == "pong") return {};
  return {ControlAction::Kind::kDeliver, std::move(*value)};
}

Connection start_connection(asio::any_io_executor executor, std::shared_ptr<Transport> transport,
                            MuxOptions options) {
  auto [out_tx, out_rx] = channel<Message>(256);
  auto [control_tx, control_rx] = channel<nlohmann::json>(64);
  auto [incoming_tx, incoming_rx] = channel<IncomingStream>(64);
  auto mux = Mux::create(executor, std::move(out_tx), options);
  mux->set_abort([executor, weak = std::weak_ptr<Transport>(transport)] {
    asio::post(executor, [weak] {
      if (auto t = weak.lock()) t->abort();
    });
  });

  auto state = std::make_shared<ConnState>(executor);
  mux->set_writer_end(state->writer_end);
  transport->on_activity([state] { state->idle_since = Clock::now(); });

  start_task(executor, writer_task(transport, std::move(out_rx), options.close_answer_wait, state));
  start_task(executor, keepalive_task(mux->outgoing(), options.ping_interval, state));
  start_task(executor, silence_watchdog(transport, options.silence_limit, state));
  start_task(executor, reader_task(transport, mux, mux->outgoing(), std::move(control_tx), std::move(incoming_tx),
                                   state));
  return Connection{std::move(mux), std::move(control_rx), std::move(incoming_rx)};
}

asio::awaitable<Result<nlohmann::json>> expect(Receiver<nlohmann::json>& control, std::string expected) {
  auto value = co_await control.recv();
  if (!value) co_return Error("Connection closed by server");
  auto member = [&](const char* name) -> const std::string* {
    if (!value->is_object()) return nullptr;
    auto it = value->find(name);
    return it != value->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* type = member("type");
  const std::string type_text = type ? *type : std::string();
  if (type_text == "error") {
    const std::string* message = member("message");
    const std::string* code = member("code");
    co_return Error::from_server(message ? *message : "unknown error", code ? *code : "error");
  }
  if (type_text == expected) co_return std::move(*value);
  co_return Error("Unexpected message from server: " + type_text);
}

namespace {

nlohmann::json bye_message() { return nlohmann::json{{"type", "bye"}}; }

asio::awaitable<void> goodbye(std::shared_ptr<Mux> mux, bool say_bye) {
  if (say_bye) {
    Status said = co_await mux->send_json(bye_message());
    // The time for goodbyes is up (this wait was cancelled), or the connection is gone already.
    if (!said) {
      mux->drop();
      co_return;
    }
  }
  co_await mux->close();
}

}  // namespace

asio::awaitable<void> say_goodbye(std::shared_ptr<Mux> mux, bool say_bye, std::chrono::milliseconds limit) {
  co_await (goodbye(std::move(mux), say_bye) || sleep_for(limit));
}

}  // namespace vardune::mux

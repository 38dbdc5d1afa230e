#include "mux/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mux/transport.h"

namespace vardune::mux {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Shared by the tasks of one connection; touched only on the connection's strand, except
// `writer_ended`, which wakes the keepalive.
struct ConnState {
  explicit ConnState(const asio::any_io_executor& strand) : silence_timer(strand) {}

  Notify writer_ended;
  std::atomic<bool> writer_done{false};

  // The silence deadline covers only the reader's wait for the next message, not its waits for
  // room in a queue.
  bool reader_idle = false;
  Clock::time_point idle_since = Clock::now();
  bool reader_done = false;
  asio::steady_timer silence_timer;
};

asio::awaitable<void> writer_task(std::shared_ptr<Transport> transport, Receiver<Message> queue,
                                  std::shared_ptr<ConnState> state) {
  bool closing = false;
  for (;;) {
    auto message = co_await queue.recv();
    if (!message) break;
    if (message->kind == Message::Kind::kClose) {
      // Nothing after the Close can go out: refuse it now rather than let it pile up.
      queue.close();
      closing = true;
      co_await transport->write(*message);
      break;
    }
    const bool written = co_await transport->write(*message);
    if (!written) break;
  }
  queue.close();
  state->writer_done.store(true);
  state->writer_ended.notify_all();
  if (!closing) co_await transport->finish();
}

asio::awaitable<void> keepalive_task(Sender<Message> queue, std::chrono::milliseconds interval,
                                     std::shared_ptr<ConnState> state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto seen = state->writer_ended.epoch();
    if (state->writer_done.load()) co_return;
    timer.expires_after(interval);
    co_await (timer.async_wait(asio::use_awaitable) || state->writer_ended.wait(seen));
    if (state->writer_done.load()) co_return;
    const bool queued = co_await queue.send(Message::text(std::string(kPingText)));
    if (!queued) co_return;
  }
}

asio::awaitable<void> silence_watchdog(std::shared_ptr<Transport> transport, std::chrono::milliseconds limit,
                                       std::shared_ptr<ConnState> state) {
  while (!state->reader_done) {
    const auto now = Clock::now();
    if (state->reader_idle && now >= state->idle_since + limit) {
      transport->abort();  // the reader's pending read fails, and the reader ends
      co_return;
    }
    state->silence_timer.expires_at(state->reader_idle ? state->idle_since + limit : now + limit);
    co_await state->silence_timer.async_wait(kAsTuple);
  }
}

asio::awaitable<void> reader_task(std::shared_ptr<Transport> transport, std::weak_ptr<Mux> weak_mux,
                                  Sender<Message> pongs, Sender<nlohmann::json> control,
                                  Sender<IncomingStream> incoming, std::shared_ptr<ConnState> state) {
  for (;;) {
    state->reader_idle = true;
    state->idle_since = Clock::now();
    auto in = co_await transport->read();
    state->reader_idle = false;
    if (!in) break;
    // Every holder let go of the connection: its Close is on the way, nothing is left to feed.
    auto mux = weak_mux.lock();
    if (!mux) break;
    if (in->text) {
      auto action = classify_control(in->data);
      if (action.kind == ControlAction::Kind::kPong) {
        (void)co_await pongs.send(Message::text(std::string(kPongText)));
      } else if (action.kind == ControlAction::Kind::kDeliver) {
        const bool delivered = co_await control.send(std::move(action.value));
        if (!delivered) break;
      }
    } else if (auto opened = mux->dispatch_frame(in->data)) {
      const bool delivered = co_await incoming.send(std::move(*opened));
      if (!delivered) break;
    }
  }
  state->reader_done = true;
  state->silence_timer.cancel();
  if (auto mux = weak_mux.lock()) mux->shutdown();
  pongs.reset();
  control.reset();
  incoming.reset();
}

template <class Work>
void start_task(const asio::any_io_executor& strand, Work work) {
  asio::co_spawn(strand, std::move(work), [](std::exception_ptr) {});
}

}  // namespace

ControlAction classify_control(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return {};
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return {};
  const auto& name = type->get_ref<const std::string&>();
  if (name == "ping") return {ControlAction::Kind::kPong, {}};
  if (name == "pong") return {};
  return {ControlAction::Kind::kDeliver, std::move(value)};
}

Connection start_connection(asio::any_io_executor executor, asio::any_io_executor strand,
                            std::shared_ptr<Transport> transport, MuxOptions options) {
  auto [out_tx, out_rx] = channel<Message>(256);
  auto [control_tx, control_rx] = channel<nlohmann::json>(64);
  auto [incoming_tx, incoming_rx] = channel<IncomingStream>(64);
  auto mux = Mux::create(executor, std::move(out_tx), options);
  mux->set_abort([strand, weak = std::weak_ptr<Transport>(transport)] {
    asio::post(strand, [weak] {
      if (auto t = weak.lock()) t->abort();
    });
  });

  auto state = std::make_shared<ConnState>(strand);
  transport->on_activity([state] { state->idle_since = Clock::now(); });

  start_task(strand, writer_task(transport, std::move(out_rx), state));
  start_task(strand, keepalive_task(mux->outgoing(), options.ping_interval, state));
  start_task(strand, silence_watchdog(transport, options.silence_limit, state));
  start_task(strand, reader_task(transport, mux, mux->outgoing(), std::move(control_tx), std::move(incoming_tx),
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
    co_return Error((message ? *message : "unknown error") + " (" + (code ? *code : "error") + ")");
  }
  if (type_text == expected) co_return std::move(*value);
  co_return Error("Unexpected message from server: " + type_text);
}

}  // namespace vardune::mux

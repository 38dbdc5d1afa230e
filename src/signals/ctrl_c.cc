#include "signals/ctrl_c.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "base/task.h"
#include "platform/console_events.h"

namespace vardune::signals {

namespace asio = boost::asio;

struct CtrlCListener::Impl {
  explicit Impl(const asio::any_io_executor& executor) : set(executor) {
    // Ctrl+Break and a closed console window (Windows) arrive as SIGINT too.
    platform::treat_console_events_as_ctrl_c();
    set.add(SIGINT, setup);
    // Stopping the program the way a user does, so that the relay hears "bye" and the Close.
    if (!setup) set.add(SIGTERM, setup);
#ifdef SIGHUP
    if (!setup) set.add(SIGHUP, setup);
#endif
  }
  asio::signal_set set;
  boost::system::error_code setup;
};

CtrlCListener::CtrlCListener(const asio::any_io_executor& executor) : impl_(std::make_unique<Impl>(executor)) {}
CtrlCListener::CtrlCListener(CtrlCListener&&) noexcept = default;
CtrlCListener& CtrlCListener::operator=(CtrlCListener&&) noexcept = default;
CtrlCListener::~CtrlCListener() = default;

asio::awaitable<bool> CtrlCListener::wait() {
  bool pressed = true;
  // A listener that could not be set up counts as a Ctrl+C: the caller then stops rather than
  // running on without a way to be stopped.
  if (!impl_->setup) {
    auto [ec, signal] = co_await impl_->set.async_wait(asio::as_tuple(asio::use_awaitable));
    pressed = ec != asio::error::operation_aborted;
  }
  // Only the first Ctrl+C is ours: from here on it ends the process the default way.
  boost::system::error_code ignored;
  impl_->set.clear(ignored);
  co_return pressed;
}

asio::awaitable<void> ctrl_c_task(signals::StopSender stop, CtrlCListener listener) {
  const bool pressed = co_await listener.wait();
  if (pressed && stop.has_readers()) stop.set();
  stop.reset();
}

asio::awaitable<void> ctrl_c_task(signals::StopSender stop) {
  CtrlCListener listener(co_await asio::this_coro::executor);
  co_await ctrl_c_task(std::move(stop), std::move(listener));
}

signals::StopSignal stop_on_ctrl_c(const asio::any_io_executor& executor) {
  auto [stop_tx, stop] = signals::stop_signal();
  CtrlCListener listener(executor);
  spawn(executor, ctrl_c_task(std::move(stop_tx), std::move(listener)));
  return stop;
}

}  // namespace vardune::signals

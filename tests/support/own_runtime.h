// Work that a front-end starts and stops (a tunnel session, a joined share), run on a runtime of
// its own as the program runs it: the test reads its events as they come, stops it, and reads
// its result. Destroying it stops the work and waits for its end.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <utility>

#include "base/channel.h"
#include "base/error.h"
#include "base/runtime.h"
#include "base/task.h"
#include "signals/stop.h"
#include "tunnel/session.h"

namespace vardune::testing {

template <class Event>
class OnItsOwnRuntime {
 public:
  using Body = std::function<boost::asio::awaitable<Status>(UnboundedSender<Event>, signals::StopSignal)>;
  static constexpr auto kWait = std::chrono::seconds(20);

  /// Starts `body`. `silence` is what next() returns, after failing the test, when no event
  /// comes in time.
  OnItsOwnRuntime(Body body, Event silence, std::size_t threads = 4) : rt_(threads), silence_(std::move(silence)) {
    auto [stop_tx, stop] = signals::stop_signal();
    stop_.emplace(std::move(stop_tx));
    auto [tx, rx] = unbounded_channel<Event>();
    events_.emplace(std::move(rx));
    result_ = done_.get_future();
    task_ = spawn(rt_.executor(), run(std::move(body), std::move(tx), std::move(stop), &done_));
  }
  ~OnItsOwnRuntime() {
    stop();
    if (result_.valid()) result_.wait_for(kWait);
  }
  OnItsOwnRuntime(const OnItsOwnRuntime&) = delete;
  OnItsOwnRuntime& operator=(const OnItsOwnRuntime&) = delete;

  /// The next event; fails the test when none comes.
  Event next() {
    auto e = events_->recv_blocking_until(std::chrono::steady_clock::now() + kWait);
    if (!e) {
      ADD_FAILURE() << "no event";
      return silence_;
    }
    return std::move(*e);
  }
  void stop() { stop_->set(); }
  /// The work's result; fails the test's check when it does not end.
  Status result() {
    if (result_.wait_for(kWait) != std::future_status::ready) return Error("the work did not end");
    return result_.get();
  }
  /// True when the event channel ended with nothing left in it; `describe` names an event
  /// that came instead.
  template <class Describe>
  bool no_more_events(Describe describe) {
    auto e = events_->recv_blocking_until(std::chrono::steady_clock::now() + kWait);
    if (e) ADD_FAILURE() << "unexpected " << describe(*e);
    return !e && events_->ended();
  }

 private:
  static boost::asio::awaitable<void> run(Body body, UnboundedSender<Event> tx, signals::StopSignal stop,
                                          std::promise<Status>* done) {
    done->set_value(co_await body(std::move(tx), std::move(stop)));
  }

  Runtime rt_;
  Event silence_;
  std::optional<signals::StopSender> stop_;
  std::optional<Receiver<Event>> events_;
  std::promise<Status> done_;
  std::future<Status> result_;
  Task task_;
};

/// A tunnel session for `spec` (whose target is an address) with `options`.
inline OnItsOwnRuntime<tunnel::TunnelEvent>::Body tunnel_session(spec::TunnelSpec spec,
                                                                 tunnel::SessionOptions options) {
  return [spec = std::move(spec), options](UnboundedSender<tunnel::TunnelEvent> tx,
                                           signals::StopSignal stop) -> boost::asio::awaitable<Status> {
    const auto target = std::get<spec::TargetAddr>(spec.target);
    co_return co_await tunnel::run_session(spec, target, std::move(tx), std::move(stop), options);
  };
}

}  // namespace vardune::testing

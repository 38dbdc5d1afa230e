// Ending a wait the way a lost race does, for tests of waits that must say why they woke.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <functional>
#include <future>
#include <optional>

#include "base/runtime.h"
#include "support/eventually.h"

namespace vardune::testing {

// What a wait gave back, or the exception that ended it.
template <class R>
struct Ended {
  std::exception_ptr failure;
  std::optional<R> value;
};

// Starts `work` on a worker of `rt` and, once it waits, cancels it as a lost race does (or, with
// `instead`, does that rather than cancel it). A wait that ends by itself first is fine: the
// cancellation then finds nothing to cancel.
template <class R>
Ended<R> end_a_wait(Runtime& rt, boost::asio::awaitable<R> work, std::function<void()> instead = nullptr) {
  const auto worker = rt.executor();
  std::promise<Ended<R>> done;
  std::promise<void> acted;
  boost::asio::cancellation_signal signal;
  std::atomic<bool> started{false};
  auto marked = [](std::atomic<bool>& started, boost::asio::awaitable<R> work) -> boost::asio::awaitable<R> {
    started = true;
    co_return co_await std::move(work);
  };
  boost::asio::post(worker, [&] {
    boost::asio::co_spawn(worker, marked(started, std::move(work)),
                          boost::asio::bind_cancellation_slot(signal.slot(), [&done](std::exception_ptr e, R r) {
                            done.set_value(e ? Ended<R>{e, std::nullopt} : Ended<R>{nullptr, std::move(r)});
                          }));
  });
  EXPECT_TRUE(eventually([&] { return started.load(); }));
  // Posted behind the step that started the wait, on the same thread: the wait is parked by the
  // time this runs.
  boost::asio::post(worker, [&] {
    if (instead) {
      instead();
    } else {
      signal.emit(boost::asio::cancellation_type::terminal);
    }
    acted.set_value();
  });
  acted.get_future().wait();  // before the locals it uses go
  return done.get_future().get();
}

}  // namespace vardune::testing

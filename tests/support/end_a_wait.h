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
// `instead`, does that rather than cancel it; with `then_cancel` too, both in the same turn of
// the worker: a cancel that comes after `instead` woke the wait, before the work looks again).
// A wait that ends by itself first is fine: then nothing is cancelled.
template <class R>
Ended<R> end_a_wait(Runtime& rt, boost::asio::awaitable<R> work, std::function<void()> instead = nullptr,
                    bool then_cancel = false) {
  const auto worker = rt.executor();
  std::promise<Ended<R>> done;
  std::promise<void> acted;
  bool finished = false;  // on `worker` only
  boost::asio::cancellation_signal signal;
  std::atomic<bool> started{false};
  auto marked = [](std::atomic<bool>& started, boost::asio::awaitable<R> work) -> boost::asio::awaitable<R> {
    started = true;
    co_return co_await std::move(work);
  };
  boost::asio::post(worker, [&] {
    boost::asio::co_spawn(worker, marked(started, std::move(work)),
                          boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, R r) {
                            finished = true;
                            done.set_value(e ? Ended<R>{e, std::nullopt} : Ended<R>{nullptr, std::move(r)});
                          }));
  });
  EXPECT_TRUE(eventually([&] { return started.load(); }));
  // Posted behind the step that started the wait, on the same thread: the wait is parked by the
  // time this runs, unless it never waited (then there is nothing to end).
  boost::asio::post(worker, [&] {
    if (!finished) {
      if (instead) instead();
      if (!instead || then_cancel) signal.emit(boost::asio::cancellation_type::terminal);
    }
    acted.set_value();
  });
  Ended<R> ended = done.get_future().get();
  // The step above uses what lives here: it must be over before this returns.
  acted.get_future().wait();
  return ended;
}

}  // namespace vardune::testing

/*
 * Sleeps a coroutine on a steady timer.
 */
#include "base/sleep.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vardune {

boost::asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // as_tuple hands back the error instead of throwing, so a cancelled wait gives false.
  co_return !ec;
}

}  // namespace vardune

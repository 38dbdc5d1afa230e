// The completion token for an asynchronous operation whose failure is an expected outcome: the
// coroutine gets the error code with the results instead of an exception.
//
//   auto [ec, n] = co_await socket.async_read_some(buffer, kTuple);
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vardune {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace vardune

// What every form in this folder is built on: each is one small program that runs one coroutine
// to its end and exits with 0 when it came back with true.
#pragma once

#include <boost/asio.hpp>
#include <cstddef>
#include <exception>
#include <utility>

// Takes its argument by value, as the awaited calls of the program do.
template <class T>
boost::asio::awaitable<std::size_t> data_size(T value) {
  co_return value.data.size();
}

inline int run_to_end(boost::asio::awaitable<bool> body) {
  boost::asio::io_context io;
  bool ok = false;
  boost::asio::co_spawn(io, std::move(body), [&ok](std::exception_ptr failure, bool result) {
    ok = !failure && result;
  });
  io.run();
  return ok ? 0 : 1;
}

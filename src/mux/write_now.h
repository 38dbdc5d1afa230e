// Writing to a TCP socket that was put in non-blocking mode: what the socket takes at once is
// written by a direct call, and only a rest that does not fit waits for room the asynchronous
// way. An asynchronous write that could have completed at once still hands its completion to the
// event loop's queue, which costs a round through the loop (and a poll of the system) before the
// writer goes on; small writes of requests and answers nearly always fit at once.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <vector>

namespace vardune::mux {

/// Drops the first `n` bytes from `buffers`.
inline void drop_written(std::vector<boost::asio::const_buffer>& buffers, std::size_t n) {
  auto whole = buffers.begin();
  while (whole != buffers.end() && n >= whole->size()) {
    n -= whole->size();
    ++whole;
  }
  buffers.erase(buffers.begin(), whole);
  if (n > 0 && !buffers.empty()) buffers.front() += n;
}

/// Writes every buffer to `socket` (non-blocking mode set by the caller), in as few system calls
/// as the socket takes: first directly, then, for what did not fit, by waiting for room.
/// `buffers` is consumed on the way.
inline boost::asio::awaitable<boost::system::error_code> write_now_or_wait(
    boost::asio::ip::tcp::socket& socket, std::vector<boost::asio::const_buffer>& buffers) {
  namespace asio = boost::asio;
  const std::size_t total = asio::buffer_size(buffers);
  if (total == 0) co_return boost::system::error_code{};
  boost::system::error_code ec;
  const std::size_t n = socket.write_some(buffers, ec);
  if (!ec && n == total) co_return ec;
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  drop_written(buffers, n);
  // asio's plain write stops each call at 64 KiB: the completion condition asks for everything.
  auto [wait_ec, written] = co_await asio::async_write(
      socket, buffers,
      [](const boost::system::error_code& error, std::size_t) -> std::size_t { return error ? 0 : 1 << 30; },
      asio::as_tuple(asio::use_awaitable));
  co_return wait_ec;
}

}  // namespace vardune::mux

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
#include <type_traits>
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

/// As the completion condition of asio's async_write: everything, in as few system calls as the
/// stream takes (left to itself, asio ends each call at 64 KiB).
inline constexpr auto kWholeWrite = [](const boost::system::error_code& error, std::size_t) -> std::size_t {
  return error ? 0 : std::size_t{1} << 30;
};

/// Writes every buffer to `stream`, in as few system calls as it takes. A plain TCP socket (put in
/// non-blocking mode by the caller) is written directly first, and only what did not fit waits for
/// room; other streams (TLS) are written the asynchronous way. `buffers` may be consumed on the way.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> write_now_or_wait(Stream& stream,
                                                                    std::vector<boost::asio::const_buffer>& buffers) {
  namespace asio = boost::asio;
  if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
    const std::size_t total = asio::buffer_size(buffers);
    if (total == 0) co_return boost::system::error_code{};
    boost::system::error_code ec;
    const std::size_t n = stream.write_some(buffers, ec);
    if (!ec && n == total) co_return ec;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    drop_written(buffers, n);
  }
  auto [ec, written] = co_await asio::async_write(stream, buffers, kWholeWrite, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace vardune::mux

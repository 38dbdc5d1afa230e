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
#include <chrono>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <vector>

namespace vardune::mux {

/// When a connection's output last moved while some of it waited for room: a write that moves
/// nothing for long means a peer that stopped reading. Kept by whoever writes to the socket.
class OutputWatch {
 public:
  using Clock = std::chrono::steady_clock;

  /// Since when bytes have waited to go out without any of them moving; nullopt while nothing
  /// waits.
  std::optional<Clock::time_point> stalled_since() const {
    if (waiting_ == 0) return std::nullopt;
    return moved_;
  }

  /// A write waits for room from now on, until the matching end().
  void begin() {
    if (waiting_++ == 0) moved_ = Clock::now();
  }
  void moved() { moved_ = Clock::now(); }
  void end() { --waiting_; }

 private:
  int waiting_ = 0;
  Clock::time_point moved_{};
};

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
/// A `watch` learns of the wait for room and of every part that the stream took during it.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> write_now_or_wait(Stream& stream,
                                                                    std::vector<boost::asio::const_buffer>& buffers,
                                                                    OutputWatch* watch = nullptr) {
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
  if (!watch) {
    auto [ec, written] = co_await asio::async_write(stream, buffers, kWholeWrite, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  watch->begin();
  struct End {
    OutputWatch& watch;
    ~End() { watch.end(); }
  } end{*watch};
  // Asked before the first part and after each part the stream took.
  auto watched = [watch](const boost::system::error_code& error, std::size_t moved) -> std::size_t {
    watch->moved();
    return kWholeWrite(error, moved);
  };
  auto [ec, written] = co_await asio::async_write(stream, buffers, watched, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace vardune::mux

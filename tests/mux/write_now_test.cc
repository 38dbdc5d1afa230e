#include "mux/write_now.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <string>
#include <thread>

namespace vardune::mux {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string joined(const std::vector<asio::const_buffer>& buffers) {
  std::string out;
  for (const auto& b : buffers) out.append(static_cast<const char*>(b.data()), b.size());
  return out;
}

TEST(WriteNowTest, DroppingWrittenBytesKeepsExactlyTheRest) {
  const std::string a = "ab", b = "cde", c = "f";
  struct Case {
    std::size_t written;
    std::string rest;
    std::size_t buffers_left;
    const char* why;
  } cases[] = {
      {0, "abcdef", 3, "nothing written"},
      {1, "bcdef", 3, "inside the first buffer"},
      {2, "cdef", 2, "exactly the first buffer"},
      {4, "ef", 2, "inside a later buffer"},
      {5, "f", 1, "up to the last buffer"},
      {6, "", 0, "everything"},
  };
  for (const auto& test : cases) {
    std::vector<asio::const_buffer> buffers = {asio::buffer(a), asio::buffer(b), asio::buffer(c)};
    drop_written(buffers, test.written);
    EXPECT_EQ(joined(buffers), test.rest) << test.why;
    EXPECT_EQ(buffers.size(), test.buffers_left) << test.why;
  }
}

// Far more than the socket takes at once: the direct write takes part, the wait delivers the
// rest, and the reader gets every byte in order.
TEST(WriteNowTest, AWriteLargerThanTheSocketTakesArrivesWholeAndInOrder) {
  asio::io_context io;
  // Small buffers on both ends (the accepted socket takes the listener's): far less than the
  // payload fits at once, whenever the reader gets to it.
  tcp::acceptor acceptor(io);
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  acceptor.open(loopback.protocol());
  acceptor.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  acceptor.bind(loopback);
  acceptor.listen();
  tcp::socket writer(io);
  writer.open(loopback.protocol());
  writer.set_option(asio::socket_base::send_buffer_size(64 * 1024));
  writer.connect(acceptor.local_endpoint());
  tcp::socket reader = acceptor.accept();
  writer.non_blocking(true);

  std::string first(3 << 20, '\0'), second(1 << 20, '\0');
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>(i * 7 + 1);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<char>(i * 13 + 5);
  std::vector<asio::const_buffer> buffers = {asio::buffer(first), asio::buffer(second)};

  std::string received(first.size() + second.size(), '\0');
  std::thread drain([&] {
    boost::system::error_code ec;
    asio::read(reader, asio::buffer(received), ec);
  });
  boost::system::error_code result = asio::error::fault;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await write_now_or_wait(writer, buffers); },
      asio::detached);
  io.run();
  drain.join();

  EXPECT_FALSE(result) << result.message();
  EXPECT_TRUE(received == first + second) << "bytes lost or out of order";
}

TEST(WriteNowTest, AWriteToAClosedConnectionReportsTheError) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket writer(io);
  writer.connect(acceptor.local_endpoint());
  {
    tcp::socket peer = acceptor.accept();
    peer.set_option(asio::socket_base::linger(true, 0));
  }  // reset by the peer
  writer.non_blocking(true);
  const std::string payload(1 << 20, 'x');
  boost::system::error_code result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The first write may still be taken before the reset is seen; a later one fails.
        for (int i = 0; i < 8 && !result; ++i) {
          std::vector<asio::const_buffer> buffers = {asio::buffer(payload)};
          result = co_await write_now_or_wait(writer, buffers);
        }
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(result) << "a failed write must not be reported as written";
}

}  // namespace
}  // namespace vardune::mux

// The relay connection's TLS link over loopback against a server built on the async runtime's own
// TLS stream: batches of any shape cross whole, a write larger than the socket takes completes,
// and each way a connection can end reads as what it was.
#include "mux/tls_link.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "base/runtime.h"
#include "support/memory_tls.h"
#include "support/tls_cert.h"
#include "support/wine.h"

namespace vardune::mux {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using ServerStream = ssl::stream<tcp::socket>;

std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed) * 7919) % 251);
  return s;
}

// Accepts one connection, takes it through the TLS handshake and runs `script` on it, on a thread
// of its own with blocking calls.
// A server's TLS context with the test certificate, at most `max_version` when given, and its
// acceptor listening on loopback; buffer sizes given are set before listening, so that accepted
// connections start with them (and a window to match).
void serve_on_loopback(ssl::context& context, tcp::acceptor& acceptor, int max_version, int receive_buffer,
                       int send_buffer) {
  if (!fake::load_self_signed_cert(context)) std::abort();
  if (max_version != 0) SSL_CTX_set_max_proto_version(context.native_handle(), max_version);
  acceptor.open(tcp::v4());
  if (receive_buffer > 0) acceptor.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  if (send_buffer > 0) acceptor.set_option(asio::socket_base::send_buffer_size(send_buffer));
  acceptor.bind({asio::ip::address_v4::loopback(), 0});
  acceptor.listen();
}

class TlsPeer {
 public:
  explicit TlsPeer(std::function<void(ServerStream&)> script, int receive_buffer = 0, int max_version = 0)
      : context_(ssl::context::tls_server), acceptor_(io_) {
    serve_on_loopback(context_, acceptor_, max_version, receive_buffer, 0);
    thread_ = std::thread([this, script] {
      ServerStream stream(io_, context_);
      acceptor_.accept(stream.next_layer());
      boost::system::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) script(stream);
    });
  }
  ~TlsPeer() { wait(); }
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  ssl::context context_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

asio::awaitable<std::unique_ptr<TlsLink>> open_link(std::uint16_t port, int send_buffer = 0) {
  auto link = std::make_unique<TlsLink>(co_await asio::this_coro::executor, fake::trusting_tls_config());
  link->socket().open(tcp::v4());
  if (send_buffer > 0) link->socket().set_option(asio::socket_base::send_buffer_size(send_buffer));
  auto [connect_ec] = co_await link->socket().async_connect({asio::ip::address_v4::loopback(), port},
                                                            asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(connect_ec) << connect_ec.message();
  EXPECT_TRUE(link->records().name_server("127.0.0.1", false).ok());
  const auto handshake_ec = co_await link->handshake();
  EXPECT_FALSE(handshake_ec) << handshake_ec.message();
  if (connect_ec || handshake_ec) co_return nullptr;
  co_return link;
}

// The server's side: `n` bytes from the client, fewer only if the connection ends first.
std::string read_exactly(ServerStream& s, std::size_t n) {
  std::string got(n, '\0');
  boost::system::error_code ec;
  got.resize(asio::read(s, asio::buffer(got), ec));
  return got;
}

// Reads until `want` bytes or an error; each read offers two buffers, as the websocket reader
// does (the rest of a payload, then its read-ahead).
asio::awaitable<std::pair<std::string, boost::system::error_code>> read_up_to(TlsLink& link, std::size_t want) {
  std::string got;
  std::array<char, 7> small{};
  std::string large(65536, '\0');
  for (;;) {
    const std::array<asio::mutable_buffer, 2> into = {asio::buffer(small), asio::buffer(large)};
    auto [ec, n] = co_await link.read_some(into);
    got.append(small.data(), std::min(n, small.size()));
    if (n > small.size()) got.append(large.data(), n - small.size());
    if (ec || got.size() >= want) co_return std::pair{got, ec};
  }
}

TEST(TlsLinkTest, BatchesOfAnyShapeCrossWholeBothWays) {
  for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
    const std::vector<std::string> batch = {pattern(15, 1), pattern(70000, 2), pattern(3, 3), pattern(300000, 4),
                                            pattern(1, 5)};
    std::string sent;
    for (const auto& m : batch) sent += m;
    const std::string reply = pattern(500000, 6);
    std::string received;
    TlsPeer peer(
        [&](ServerStream& s) {
          received = read_exactly(s, sent.size());
          boost::system::error_code ec;
          asio::write(s, asio::buffer(reply), ec);
          // Until the client has read all of it: a close now could cut the reply short.
          char byte;
          s.read_some(asio::buffer(&byte, 1), ec);
        },
        0, version);
    Runtime rt(1);
    auto [got, ec] = rt.block_on([&]() -> asio::awaitable<std::pair<std::string, boost::system::error_code>> {
      auto link = co_await open_link(peer.port());
      if (!link) co_return std::pair{std::string(), boost::system::error_code(asio::error::not_connected)};
      std::vector<asio::const_buffer> buffers;
      for (const auto& m : batch) buffers.push_back(asio::buffer(m));
      if (auto written = co_await link->write(buffers, false)) co_return std::pair{std::string(), written};
      auto read = co_await read_up_to(*link, reply.size());
      std::vector<asio::const_buffer> done = {asio::buffer("!", 1)};
      (void)co_await link->write(done, true);
      co_return read;
    }());
    peer.wait();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent) << "the batch arrived whole and in order";
    EXPECT_EQ(got.size(), reply.size());
    EXPECT_TRUE(got == reply) << "the reply arrived whole and in order";
  }
}

// Far more than the socket buffers hold: the write goes out in parts as the peer reads.
TEST(TlsLinkTest, AWriteTheSocketCannotTakeAtOnceCompletes) {
  constexpr std::size_t kBlock = 65536;
  constexpr int kBlocks = 128;
  std::string sent;
  for (int i = 0; i < kBlocks; ++i) sent += pattern(kBlock, i);
  std::string received;
  TlsPeer peer([&](ServerStream& s) { received = read_exactly(s, sent.size()); }, 16 * 1024);
  Runtime rt(1);
  const auto ec = rt.block_on([&]() -> asio::awaitable<boost::system::error_code> {
    auto link = co_await open_link(peer.port(), 16 * 1024);
    if (!link) co_return asio::error::not_connected;
    std::vector<asio::const_buffer> buffers;
    for (int i = 0; i < kBlocks; ++i) buffers.push_back(asio::buffer(sent.data() + i * kBlock, kBlock));
    const auto written = co_await link->write(buffers, false);
    // Until the peer has read everything and gone: closing with its session tickets unread would
    // reset the connection under the data still on its way.
    (void)co_await read_up_to(*link, 1);
    co_return written;
  }());
  peer.wait();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

// Each end both after a few bytes and right behind a transfer of many records.
TEST(TlsLinkTest, EachEndOfTheConnectionReadsAsWhatItWas) {
  enum class End { kCloseNotify, kFin, kReset };
  struct Case {
    End end;
    std::string last;
    boost::system::error_code want;
    const char* why;
  } cases[] = {
      {End::kCloseNotify, "last words", asio::error::eof, "close_notify: an orderly end"},
      {End::kFin, "last words", asio::ssl::error::stream_truncated,
       "TCP closed without close_notify: the data may be cut short"},
      {End::kReset, "last words", asio::error::connection_reset, "a reset"},
      {End::kCloseNotify, pattern(300000, 9), asio::error::eof, "close_notify right after a transfer"},
      {End::kFin, pattern(300000, 9), asio::ssl::error::stream_truncated, "TCP closed right after a transfer"},
  };
  for (const auto& c : cases) {
    if (c.end == End::kReset &&
        vardune::testing::skipped_under_wine("a reset (a socket closed with SO_LINGER 0 ends with a clean end there)")) {
      continue;
    }
    TlsPeer peer([&c](ServerStream& s) {
      boost::system::error_code ec;
      asio::write(s, asio::buffer(c.last), ec);
      auto& socket = s.next_layer();
      switch (c.end) {
        case End::kCloseNotify:
          s.shutdown(ec);  // sends close_notify, then waits for the client's, which never comes
          break;
        case End::kFin:
          socket.shutdown(tcp::socket::shutdown_send, ec);
          break;
        case End::kReset:
          socket.set_option(asio::socket_base::linger(true, 0), ec);
          break;
      }
      char byte;
      if (c.end != End::kReset) socket.read_some(asio::buffer(&byte, 1), ec);  // until the client goes
      socket.close(ec);
    });
    Runtime rt(1);
    auto [got, ec] = rt.block_on([&]() -> asio::awaitable<std::pair<std::string, boost::system::error_code>> {
      auto link = co_await open_link(peer.port());
      if (!link) co_return std::pair{std::string(), boost::system::error_code(asio::error::not_connected)};
      co_return co_await read_up_to(*link, 1 << 20);
    }());
    peer.wait();
    if (c.end != End::kReset) {
      EXPECT_EQ(got.size(), c.last.size()) << c.why;
      EXPECT_TRUE(got == c.last) << c.why;
    }
    EXPECT_EQ(ec, c.want) << c.why << ": " << ec.message();
  }
}

// The reader's side of a flood: reads until the link fails.
asio::awaitable<void> read_until_failed(std::shared_ptr<TlsLink> link, std::string* read) {
  *read = (co_await read_up_to(*link, std::size_t{1} << 40)).first;
}

asio::awaitable<void> write_once(std::shared_ptr<TlsLink> link, std::string bytes) {
  std::vector<asio::const_buffer> buffers = {asio::buffer(bytes)};
  (void)co_await link->write(buffers, false);
}

// A TLS 1.3 server that never reads: it asks for a key update before each byte it sends, until
// its writes stop moving. It runs on its own thread and is ended from its own side: a blocked
// write there must not depend on how the client's end of the connection reaches it (under load the
// loopback connection of a socket that never reads can stall for good, and wine leaves a send on a
// closed socket pending).
class FloodingPeer {
 public:
  FloodingPeer() : context_(ssl::context::tls_server), acceptor_(io_) {
    // Small buffers both ways: the client's answers fill this side soon, and what this side sends
    // never queues up more than the client's buffer holds.
    serve_on_loopback(context_, acceptor_, TLS1_3_VERSION, 16 * 1024, 16 * 1024);
    stream_.emplace(io_, context_);  // after the certificate: a session copies its context's
    asio::co_spawn(io_, flood(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FloodingPeer() { stop(); }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  long requests() const { return requests_.load(); }

  void stop() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      stream_->next_layer().cancel(ignored);
      stream_->next_layer().close(ignored);
    });
    thread_.join();
  }

 private:
  asio::awaitable<void> flood() {
    auto [accepted] = co_await acceptor_.async_accept(stream_->next_layer(), asio::as_tuple(asio::use_awaitable));
    if (accepted) co_return;
    auto [shaken] = co_await stream_->async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (shaken) co_return;
    for (;;) {
      if (SSL_key_update(stream_->native_handle(), SSL_KEY_UPDATE_REQUESTED) != 1) co_return;
      auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer("x", 1), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++requests_;
    }
  }

  asio::io_context io_;
  ssl::context context_;
  tcp::acceptor acceptor_;
  std::optional<ServerStream> stream_;
  std::atomic<long> requests_{0};
  std::thread thread_;
};

struct FloodSeen {
  std::size_t most_held = 0;  // the most that waited in the session's output
  bool stalled = false;       // our output waited with nothing moving, and the server was held too
  // The server was held while we had nothing to send and nothing to read: what it sent is stuck
  // in the loopback connection itself. Seen on a loaded machine: the receiving end dropped a
  // segment for want of buffer room, then dropped every retransmission of it as beyond its
  // window, backing off to minutes. It says nothing about the link.
  bool stuck_beneath = false;
  long requests = 0;
  std::string read;
};

// Reads (and with `writing`, writes 4 MiB) on a link to the peer until both sides are stuck: our
// output has moved nothing for a while and the server has asked nothing more for as long. The
// second matters: a pending write alone can last a moment under load, while the reader still
// collects answers.
asio::awaitable<FloodSeen> watch_flood(const FloodingPeer& peer, bool writing) {
  using Clock = std::chrono::steady_clock;
  FloodSeen seen;
  std::shared_ptr<TlsLink> link = co_await open_link(peer.port(), 16 * 1024);
  if (!link) co_return seen;
  const auto executor = co_await asio::this_coro::executor;
  auto running = std::make_shared<int>(0);
  auto done = [running](std::exception_ptr) { --*running; };
  ++*running;
  asio::co_spawn(executor, read_until_failed(link, &seen.read), done);
  if (writing) {
    ++*running;
    asio::co_spawn(executor, write_once(link, std::string(4 << 20, 'w')), done);
  }
  asio::steady_timer tick(executor);
  long requests = -1;
  auto asked_last = Clock::now();
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < give_up) {
    seen.most_held = std::max(seen.most_held, link->records().output_size());
    if (const long now_asked = peer.requests(); now_asked != requests) {
      requests = now_asked;
      asked_last = Clock::now();
    }
    const auto asked_nothing_for = Clock::now() - asked_last;
    const auto since = link->output_watch().stalled_since();
    if (since && Clock::now() - *since > std::chrono::milliseconds(500) && asked_nothing_for > std::chrono::seconds(1)) {
      seen.stalled = true;
      break;
    }
    boost::system::error_code unknown;
    if (!since && asked_nothing_for > std::chrono::seconds(5) && link->socket().available(unknown) == 0 && !unknown) {
      seen.stuck_beneath = true;
      break;
    }
    tick.expires_after(std::chrono::milliseconds(5));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Windows ends a closed socket's pending operations; wine leaves a send that waits for room
  // pending for ever (a small program showed it), and this test would wait for its task.
  boost::system::error_code ignored;
  link->socket().cancel(ignored);
  link->socket().close(ignored);
  while (*running > 0) {
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  seen.requests = peer.requests();
  co_return seen;
}

TEST(TlsLinkTest, AnswersToAPeerThatNeverReadsStayBounded) {
  struct Case {
    bool writing;
    bool fills_to_the_bound;
    const char* why;
  } cases[] = {
      {false, false, "nothing else to write: the reader sends the answers until the socket is full"},
      {true, true, "a write fills the socket first: the answers wait behind it up to the bound, then reading stops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FloodSeen seen;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      FloodingPeer peer;
      Runtime rt(1);
      seen = rt.block_on(watch_flood(peer, c.writing));
      if (!seen.stuck_beneath) break;
      std::printf("[   NOTE   ] the loopback connection stalled beneath both ends after %ld requests; again\n",
                  seen.requests);
    }
    EXPECT_TRUE(seen.stalled) << "the flood never held both sides: were the answers sent?";
    EXPECT_LE(seen.most_held, tls::RecordLayer::kHeldOutput + 64) << "of " << seen.requests << " requests";
    if (c.fills_to_the_bound) {
      EXPECT_GT(seen.most_held, tls::RecordLayer::kHeldOutput) << "of " << seen.requests << " requests";
    }
    EXPECT_FALSE(seen.read.empty());
  }
}

TEST(TlsLinkTest, OurCloseNotifyFollowsTheLastBytesAndNothingAfterIt) {
  std::string received;
  boost::system::error_code end;
  TlsPeer peer([&](ServerStream& s) {
    char chunk[64];
    for (;;) {
      const std::size_t n = s.read_some(asio::buffer(chunk), end);
      received.append(chunk, n);
      if (end) return;
    }
  });
  Runtime rt(1);
  const auto after = rt.block_on([&]() -> asio::awaitable<boost::system::error_code> {
    auto link = co_await open_link(peer.port());
    if (!link) co_return asio::error::not_connected;
    std::vector<asio::const_buffer> last = {asio::buffer("bye", 3)};
    if (auto ec = co_await link->write(last, true)) co_return ec;
    std::vector<asio::const_buffer> more = {asio::buffer("more", 4)};
    co_return co_await link->write(more, false);
  }());
  peer.wait();
  EXPECT_EQ(received, "bye");
  EXPECT_EQ(end, asio::error::eof) << "close_notify, not a bare end of the connection: " << end.message();
  EXPECT_TRUE(after) << "a write after close_notify fails";
}

}  // namespace
}  // namespace vardune::mux

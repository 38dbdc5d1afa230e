// The relay connection's TLS link over loopback against a server built on the async runtime's own
// TLS stream: batches of any shape cross whole, a write larger than the socket takes completes,
// and each way a connection can end reads as what it was.
#include "mux/tls_link.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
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
class TlsPeer {
 public:
  explicit TlsPeer(std::function<void(ServerStream&)> script, int receive_buffer = 0, int max_version = 0)
      : context_(ssl::context::tls_server), acceptor_(io_) {
    if (!fake::load_self_signed_cert(context_)) std::abort();
    if (max_version != 0) SSL_CTX_set_max_proto_version(context_.native_handle(), max_version);
    acceptor_.open(tcp::v4());
    // Set before listening, so that accepted connections start with it (and a window to match).
    if (receive_buffer > 0) acceptor_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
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

struct FloodSeen {
  std::size_t most_held = 0;  // the most that waited in the session's output
  bool stalled = false;       // a write was left waiting with nothing moving
  std::string read;
};

// Reads (and with `writing`, writes 4 MiB) on a link to `port` until a write has moved nothing
// for a while: the server is blocked then too, and nothing more can arrive.
asio::awaitable<FloodSeen> watch_flood(std::uint16_t port, bool writing) {
  FloodSeen seen;
  std::shared_ptr<TlsLink> link = co_await open_link(port, 16 * 1024);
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
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    seen.most_held = std::max(seen.most_held, link->records().output_size());
    const auto since = link->output_watch().stalled_since();
    if (since && std::chrono::steady_clock::now() - *since > std::chrono::milliseconds(500)) {
      seen.stalled = true;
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
  co_return seen;
}

// A server that asks for a key update with every byte it sends and never reads. Without a write
// under way the reader sends the answers itself; behind a write that the full socket holds, it
// stops reading once RecordLayer::kHeldOutput waits. Either way what waits stays bounded, and the
// stuck write shows in the output watch, which is what the connection's silence limit looks at.
TEST(TlsLinkTest, AnswersToAPeerThatNeverReadsStayBounded) {
  struct Case {
    bool writing;
    const char* why;
  } cases[] = {
      {false, "nothing else to write: the reader sends the answers until the socket is full"},
      {true, "a write fills the socket first: the reader stops behind it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::atomic<long> requests{0};
    TlsPeer peer(
        [&](ServerStream& s) {
          for (;;) {
            if (SSL_key_update(s.native_handle(), SSL_KEY_UPDATE_REQUESTED) != 1) return;
            boost::system::error_code ec;
            asio::write(s, asio::buffer("x", 1), ec);
            if (ec) return;
            ++requests;
          }
        },
        16 * 1024, TLS1_3_VERSION);
    Runtime rt(1);
    const FloodSeen seen = rt.block_on(watch_flood(peer.port(), c.writing));
    peer.wait();
    EXPECT_TRUE(seen.stalled) << "no write was left waiting: were the answers sent?";
    EXPECT_GT(requests.load(), 1000) << "the server was held up before it asked much";
    EXPECT_LE(seen.most_held, tls::RecordLayer::kHeldOutput + 64) << "of " << requests.load() << " requests";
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

// The relay connection's own websocket framing against a raw peer that writes frames byte by
// byte: messages in parts, pings between them, the peer's Close, frames that break the rules,
// and what the client writes (whole frames, masked, one per message). Every case runs over plain
// TCP and over TLS, where frames and records fall apart at other places.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <thread>
#include <variant>

#include "base/runtime.h"
#include "base/task.h"
#include "mux/connection.h"
#include "mux/frame.h"
#include "support/eventually.h"
#include "support/tls_cert.h"

namespace vardune::mux {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;

std::string accept_value(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, sizeof digest);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// A frame as a server writes it: unmasked.
std::string server_frame(std::uint8_t first, std::string_view payload, bool masked = false) {
  std::string f(1, static_cast<char>(first));
  const std::size_t n = payload.size();
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  if (n <= 125) {
    f += static_cast<char>(mask_bit | static_cast<char>(n));
  } else {
    f += static_cast<char>(mask_bit | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  }
  if (masked) f += std::string(4, '\0');  // a zero key leaves the payload as it is
  return f + std::string(payload);
}

struct ClientFrame {
  bool fin = false;
  int opcode = -1;  // -1: the connection ended
  bool masked = false;
  std::string payload;
};

// The peer's end of the connection, plain or TLS, with blocking calls.
class PeerStream {
 public:
  using Tls = ssl::stream<tcp::socket&>;
  explicit PeerStream(std::variant<tcp::socket*, Tls*> stream) : stream_(stream) {}
  std::size_t read(asio::mutable_buffer into, boost::system::error_code& ec) {
    return std::visit([&](auto* s) { return asio::read(*s, into, ec); }, stream_);
  }
  void write(std::string_view bytes) {
    std::visit([&](auto* s) { asio::write(*s, asio::buffer(bytes)); }, stream_);
  }
  tcp::socket& lowest() {
    return std::visit([](auto* s) -> tcp::socket& {
      if constexpr (std::is_same_v<decltype(s), tcp::socket*>) return *s;
      else return s->next_layer();
    }, stream_);
  }
  std::string read_head() {
    std::string head;
    std::visit([&](auto* s) { asio::read_until(*s, asio::dynamic_buffer(head), "\r\n\r\n"); }, stream_);
    return head;
  }

 private:
  std::variant<tcp::socket*, Tls*> stream_;
};

// The raw peer: accepts one websocket, over TLS with a throw-away certificate or plain, then runs
// `script` on it.
class RawPeer {
 public:
  // `after_answer` is written in the same write as the 101 answer.
  RawPeer(bool tls, std::string after_answer, std::function<void(PeerStream&)> script)
      : tls_(tls), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), context_(ssl::context::tls_server) {
    if (tls && !fake::load_self_signed_cert(context_)) std::abort();
    thread_ = std::thread([this, after_answer, script] {
      tcp::socket socket(io_);
      acceptor_.accept(socket);
      socket_.store(&socket);
      PeerStream::Tls secure(socket, context_);
      if (tls_) secure.handshake(ssl::stream_base::server);
      PeerStream stream = tls_ ? PeerStream(&secure) : PeerStream(&socket);
      const std::string head = stream.read_head();
      const auto at = head.find("Sec-WebSocket-Key: ") + 19;
      const std::string key = head.substr(at, head.find("\r\n", at) - at);
      const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: " + accept_value(key) + "\r\n\r\n" + after_answer;
      stream.write(answer);
      script(stream);
      socket_.store(nullptr);
    });
  }
  ~RawPeer() { wait(); }
  /// Waits until the script has run to its end.
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  /// Ends a script that waits for the client in vain (from the test's thread).
  void cut() {
    boost::system::error_code ec;
    if (tcp::socket* socket = socket_.load()) socket->shutdown(tcp::socket::shutdown_both, ec);
  }
  std::string url() const {
    return (tls_ ? "wss" : "ws") + std::string("://127.0.0.1:") + std::to_string(acceptor_.local_endpoint().port()) +
           "/@vardune/ws";
  }

  static ClientFrame read(PeerStream& s) {
    ClientFrame f;
    unsigned char h[2];
    boost::system::error_code ec;
    if (s.read(asio::buffer(h), ec) != 2) return f;
    f.fin = (h[0] & 0x80) != 0;
    f.opcode = h[0] & 0x0f;
    f.masked = (h[1] & 0x80) != 0;
    std::uint64_t n = h[1] & 0x7f;
    if (n >= 126) {
      unsigned char ext[8];
      const std::size_t k = n == 126 ? 2 : 8;
      s.read(asio::buffer(ext, k), ec);
      n = 0;
      for (std::size_t i = 0; i < k; ++i) n = n << 8 | ext[i];
    }
    unsigned char key[4] = {};
    if (f.masked) s.read(asio::buffer(key), ec);
    f.payload.resize(n);
    s.read(asio::buffer(f.payload), ec);
    for (std::size_t i = 0; i < n; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
    return f;
  }
  // Reads until a frame with `opcode` (skipping the client's pings and other traffic).
  static ClientFrame read_until(PeerStream& s, int opcode) {
    for (;;) {
      ClientFrame f = read(s);
      if (f.opcode == opcode || f.opcode == -1) return f;
    }
  }

 private:
  bool tls_;
  std::atomic<tcp::socket*> socket_{nullptr};
  asio::io_context io_;
  tcp::acceptor acceptor_;
  ssl::context context_;
  std::thread thread_;
};

// The peer's certificate is one of its own making: accepted without checks.
Result<Connection> open(Runtime& rt, const RawPeer& peer, MuxOptions options) {
  const bool tls = peer.url().starts_with("wss:");
  return rt.block_on(connect(peer.url(), std::nullopt, tls, options));
}

MuxOptions quiet() {
  MuxOptions o;
  o.ping_interval = 1h;
  o.silence_limit = 1h;
  return o;
}

TEST(WebsocketTest, MessagesInPartsArriveWholeAndPingsBetweenThemAreAnswered) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    // Sent right behind the handshake's answer: the client must keep those bytes for its reader.
    const std::string parts = server_frame(0x01, R"({"type":)") + server_frame(0x89, "are you there") +
                              server_frame(0x00, R"("hel)") + server_frame(0x80, R"(lo"})");
    ClientFrame pong;
    RawPeer peer(tls, parts, [&pong](PeerStream& s) {
      pong = RawPeer::read_until(s, 0x0a);
      RawPeer::read_until(s, 0x08);  // until the client's Close
    });
    Runtime rt(1);
    auto conn = open(rt, peer, quiet());
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    auto hello = conn->control.recv_blocking_until(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->dump(), R"({"type":"hello"})");
    rt.block_on(conn->mux->close());
    conn = Error("done");
    peer.wait();
    EXPECT_EQ(pong.opcode, 0x0a);
    EXPECT_EQ(pong.payload, "are you there");
    EXPECT_TRUE(pong.masked);
  }
}

// A text message too big to be a control message is passed over fragment by fragment, pings
// between its fragments are still answered, and the next message is read as usual.
TEST(WebsocketTest, OversizedTextMessageInPartsIsSkippedAndReadingGoesOn) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    const std::string part(60000, 'x');
    std::string frames = server_frame(0x01, R"({"type":"big","x":")" + part);
    for (int i = 0; i < 4; ++i) frames += server_frame(0x00, part);
    frames += server_frame(0x89, "still there");
    frames += server_frame(0x80, part + R"("})") + server_frame(0x81, R"({"type":"after"})");
    ClientFrame pong;
    RawPeer peer(tls, frames, [&pong](PeerStream& s) {
      pong = RawPeer::read_until(s, 0x0a);
      RawPeer::read_until(s, 0x08);
    });
    Runtime rt(1);
    auto conn = open(rt, peer, quiet());
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    auto next = conn->control.recv_blocking_until(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->dump(), R"({"type":"after"})") << "the 300 KB message was dropped";
    rt.block_on(conn->mux->close());
    conn = Error("done");
    peer.wait();
    EXPECT_EQ(pong.payload, "still there");
  }
}

TEST(WebsocketTest, WhatTheClientWritesIsOneMaskedFramePerMessage) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    std::vector<ClientFrame> got;
    boost::system::error_code after_close;
    RawPeer peer(tls, "", [&](PeerStream& s) {
      for (;;) {
        ClientFrame f = RawPeer::read(s);
        if (f.opcode == -1) return;
        got.push_back(f);
        if (f.opcode == 0x08) break;
      }
      // Over TLS the session ends right behind the Close; a plain peer would wait for the
      // client to give up on the answer.
      if (tls) {
        char byte;
        s.read(asio::buffer(&byte, 1), after_close);
      }
    });
    Runtime rt(1);
    auto conn = open(rt, peer, quiet());
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    auto stream = rt.block_on(conn->mux->open_stream({"tcp", "r"}));
    ASSERT_TRUE(stream.ok());
    EXPECT_TRUE(rt.block_on(conn->mux->send_json({{"type", "bye"}})).ok());
    EXPECT_TRUE(rt.block_on(stream->writer.send(std::string(70'000, 'd'))).ok());
    rt.block_on(conn->mux->close());
    stream = Error("done");
    conn = Error("done");
    peer.wait();

    std::vector<std::string> summary;
    for (const auto& f : got) {
      EXPECT_TRUE(f.fin) << "every message is one whole frame";
      EXPECT_TRUE(f.masked) << "a client masks every frame";
      std::string s = std::to_string(f.opcode) + " " + std::to_string(f.payload.size());
      if (f.opcode == 0x01) s += " " + f.payload;
      if (f.opcode == 0x02) s += " type " + std::to_string(f.payload[0]);
      summary.push_back(s);
    }
    const std::string open = "2 " + std::to_string(kFrameHeaderSize + write_open_meta({"tcp", "r"}).size()) + " type 1";
    EXPECT_EQ(summary, (std::vector<std::string>{open, R"(1 14 {"type":"bye"})", "2 65541 type 2", "2 4469 type 2",
                                                 "8 0"}));
    if (tls) {
      EXPECT_EQ(after_close, asio::error::eof) << "close_notify, not a bare end: " << after_close.message();
    }
  }
}

TEST(WebsocketTest, ThePeersCloseAndBrokenRulesEndTheConnectionWithTheRightClose) {
  struct Case {
    std::string frames;  // what the peer sends after the handshake
    std::string close;   // the payload of the client's Close, as hex
    const char* why;
  } cases[] = {
      {server_frame(0x88, std::string("\x03\xe9", 2)), "03e9", "the peer's Close is echoed"},
      {server_frame(0x88, ""), "03e8", "a Close without code is answered as normal"},
      {server_frame(0x82, "abcde", true), "03ea", "a masked server frame is a protocol error"},
      {server_frame(0x81, "\xff\xfe"), "03ef", "text that is not UTF-8"},
      {server_frame(0x80, "orphan"), "03ea", "a continuation with no message begun"},
  };
  for (const bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(tls ? "wss" : "ws");
      ClientFrame close;
      RawPeer peer(tls, c.frames, [&close](PeerStream& s) { close = RawPeer::read_until(s, 0x08); });
      Runtime rt(1);
      auto conn = open(rt, peer, quiet());
      ASSERT_TRUE(conn.ok()) << c.why;
      // The control queue ends once the reader has stopped.
      EXPECT_FALSE(conn->control.recv_blocking_until(std::chrono::steady_clock::now() + 5s)) << c.why;
      conn = Error("done");
      peer.wait();
      std::string hex;
      for (unsigned char b : close.payload) {
        static const char* d = "0123456789abcdef";
        hex += d[b >> 4];
        hex += d[b & 15];
      }
      EXPECT_EQ(close.opcode, 0x08) << c.why;
      EXPECT_EQ(hex, c.close) << c.why;
    }
  }
}

// Our Close asks the relay for its own; a relay that never gives it must not keep the connection
// (and whoever waits in close()) for as long as the silence limit: after the wait the connection
// is dropped.
TEST(WebsocketTest, ARelayThatNeverAnswersOurCloseIsDroppedAfterTheWait) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    boost::system::error_code end;
    std::atomic<bool> ended{false};
    RawPeer peer(tls, "", [&](PeerStream& s) {
      RawPeer::read_until(s, 0x08);
      char bytes[256];
      while (!end) s.lowest().read_some(asio::buffer(bytes), end);
      ended = true;
    });
    auto options = quiet();
    options.close_answer_wait = 100ms;
    Runtime rt(1);
    auto conn = open(rt, peer, options);
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    Task closing = spawn(rt.executor(), [](std::shared_ptr<Mux> mux) -> asio::awaitable<void> {
      co_await mux->close();
    }(conn->mux));
    conn = Error("done");
    const bool dropped = testing::eventually([&] { return ended.load(); }, 10s);
    // A client that never lets go fails the test instead of hanging it.
    if (!dropped) peer.cut();
    peer.wait();
    EXPECT_TRUE(dropped) << "the client kept the connection";
    EXPECT_EQ(end, asio::error::eof) << end.message();
    EXPECT_TRUE(testing::eventually([&] { return closing.finished(); }, 10s)) << "close() returned";
  }
}

}  // namespace
}  // namespace vardune::mux

// The relay connection's own websocket framing against a raw peer that writes frames byte by
// byte: messages in parts, pings between them, the peer's Close, frames that break the rules,
// and what the client writes (whole frames, masked, one per message).
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <thread>

#include "base/runtime.h"
#include "mux/connection.h"
#include "mux/frame.h"

namespace vardune::mux {
namespace {

namespace asio = boost::asio;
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

// The raw peer: accepts one websocket, then runs `script` on the plain socket.
class RawPeer {
 public:
  // `after_answer` is written in the same write as the 101 answer.
  RawPeer(std::string after_answer, std::function<void(tcp::socket&)> script)
      : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this, after_answer, script] {
      tcp::socket socket(io_);
      acceptor_.accept(socket);
      std::string head;
      asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n");
      const auto at = head.find("Sec-WebSocket-Key: ") + 19;
      const std::string key = head.substr(at, head.find("\r\n", at) - at);
      const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: " + accept_value(key) + "\r\n\r\n" + after_answer;
      asio::write(socket, asio::buffer(answer));
      script(socket);
    });
  }
  ~RawPeer() { wait(); }
  /// Waits until the script has run to its end.
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/@vardune/ws"; }

  static ClientFrame read(tcp::socket& s) {
    ClientFrame f;
    unsigned char h[2];
    boost::system::error_code ec;
    if (asio::read(s, asio::buffer(h), ec) != 2) return f;
    f.fin = (h[0] & 0x80) != 0;
    f.opcode = h[0] & 0x0f;
    f.masked = (h[1] & 0x80) != 0;
    std::uint64_t n = h[1] & 0x7f;
    if (n >= 126) {
      unsigned char ext[8];
      const std::size_t k = n == 126 ? 2 : 8;
      asio::read(s, asio::buffer(ext, k), ec);
      n = 0;
      for (std::size_t i = 0; i < k; ++i) n = n << 8 | ext[i];
    }
    unsigned char key[4] = {};
    if (f.masked) asio::read(s, asio::buffer(key), ec);
    f.payload.resize(n);
    asio::read(s, asio::buffer(f.payload), ec);
    for (std::size_t i = 0; i < n; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
    return f;
  }
  // Reads until a frame with `opcode` (skipping the client's pings and other traffic).
  static ClientFrame read_until(tcp::socket& s, int opcode) {
    for (;;) {
      ClientFrame f = read(s);
      if (f.opcode == opcode || f.opcode == -1) return f;
    }
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

MuxOptions quiet() {
  MuxOptions o;
  o.ping_interval = 1h;
  o.silence_limit = 1h;
  return o;
}

TEST(WebsocketTest, MessagesInPartsArriveWholeAndPingsBetweenThemAreAnswered) {
  // Sent right behind the handshake's answer: the client must keep those bytes for its reader.
  const std::string parts = server_frame(0x01, R"({"type":)") + server_frame(0x89, "are you there") +
                            server_frame(0x00, R"("hel)") + server_frame(0x80, R"(lo"})");
  ClientFrame pong;
  RawPeer peer(parts, [&pong](tcp::socket& s) {
    pong = RawPeer::read_until(s, 0x0a);
    RawPeer::read_until(s, 0x08);  // until the client's Close
  });
  Runtime rt(1);
  auto conn = rt.block_on(connect(peer.url(), std::nullopt, false, quiet()));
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

// A text message too big to be a control message is passed over fragment by fragment, pings
// between its fragments are still answered, and the next message is read as usual.
TEST(WebsocketTest, OversizedTextMessageInPartsIsSkippedAndReadingGoesOn) {
  const std::string part(60000, 'x');
  std::string frames = server_frame(0x01, R"({"type":"big","x":")" + part);
  for (int i = 0; i < 4; ++i) frames += server_frame(0x00, part);
  frames += server_frame(0x89, "still there");
  frames += server_frame(0x80, part + R"("})") + server_frame(0x81, R"({"type":"after"})");
  ClientFrame pong;
  RawPeer peer(frames, [&pong](tcp::socket& s) {
    pong = RawPeer::read_until(s, 0x0a);
    RawPeer::read_until(s, 0x08);
  });
  Runtime rt(1);
  auto conn = rt.block_on(connect(peer.url(), std::nullopt, false, quiet()));
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  auto next = conn->control.recv_blocking_until(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->dump(), R"({"type":"after"})") << "the 300 KB message was dropped";
  rt.block_on(conn->mux->close());
  conn = Error("done");
  peer.wait();
  EXPECT_EQ(pong.payload, "still there");
}

TEST(WebsocketTest, WhatTheClientWritesIsOneMaskedFramePerMessage) {
  std::vector<ClientFrame> got;
  RawPeer peer("", [&got](tcp::socket& s) {
    for (;;) {
      ClientFrame f = RawPeer::read(s);
      if (f.opcode == -1) return;
      got.push_back(f);
      if (f.opcode == 0x08) return;
    }
  });
  Runtime rt(1);
  auto conn = rt.block_on(connect(peer.url(), std::nullopt, false, quiet()));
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
  for (const auto& c : cases) {
    ClientFrame close;
    RawPeer peer(c.frames, [&close](tcp::socket& s) { close = RawPeer::read_until(s, 0x08); });
    Runtime rt(1);
    auto conn = rt.block_on(connect(peer.url(), std::nullopt, false, quiet()));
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

}  // namespace
}  // namespace vardune::mux

// Tests of the fake relay itself, through a raw websocket client written here, so that the
// client code under test elsewhere is checked against a relay that is known to speak the protocol.
#include "support/fake_relay.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/process.h"
#include "support/child_process.h"
#include "support/relay_frames.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace vardune::fake {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using json = nlohmann::json;
// The default wait for each read from the relay or from a visitor: a message that never comes ends
// the read after this time instead of hanging the test.
constexpr auto kStep = std::chrono::seconds(5);

// ---- frame codec ----------------------------------------------------------------------------

TEST(RelayFramesTest, LayoutsByteForByte) {
  struct Case {
    std::string encoded;
    std::string expected;
    const char* why;
  };
  // Each case sets an encoder's output against the exact bytes it must produce. The expected
  // strings give their lengths because they hold zero bytes, which would otherwise end a C string
  // early.
  const Case cases[] = {
      {encode_frame(FrameType::kClose, 7), std::string("\x03\x00\x00\x00\x07", 5), "CLOSE is the bare header"},
      {encode_frame(FrameType::kData, 0x01020304, "hi"), std::string("\x02\x01\x02\x03\x04hi", 7), "id big-endian"},
      {encode_window(2, 262144), std::string("\x04\x00\x00\x00\x02\x00\x04\x00\x00", 9), "credit big-endian"},
      {encode_open({"tcp", "127.0.0.1:5"}), R"({"protocol":"tcp","remote":"127.0.0.1:5"})", "OPEN payload"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encoded, c.expected) << c.why;
}

TEST(RelayFramesTest, DecodesWhatFitsAndRefusesWhatDoesNot) {
  EXPECT_FALSE(decode_frame(std::string("\x02\x00\x00\x00", 4))) << "shorter than the header";
  auto f = decode_frame(std::string("\x09\x80\x00\x00\x01xyz", 8));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, 9) << "unknown types still decode, for the log";
  EXPECT_EQ(f->stream, 0x80000001u);
  EXPECT_EQ(f->payload, "xyz");
  EXPECT_FALSE(decode_credit("abc")) << "short WINDOW";
  EXPECT_EQ(decode_credit(std::string("\x00\x01\x00\x00zz", 6)), 65536u) << "extra bytes ignored";
  // decode_open takes its fields by name, in any order, and ignores extra ones. Text that is not
  // JSON gives empty fields rather than an error.
  EXPECT_EQ(decode_open(R"({"remote":"a","protocol":"udp","x":1})").protocol, "udp");
  EXPECT_EQ(decode_open("not json").remote, "");
}

// ---- a raw websocket client -----------------------------------------------------------------

struct WsMessageView {
  bool text = false;
  std::string data;
};

// A blocking websocket client, over plain TCP or TLS depending on Next, driven on its own
// io_context from the test's thread. Binary frames met while a text is awaited are queued in
// frames_, and texts met while a frame is awaited go to texts, so reading for one kind drops
// nothing of the other.
template <class Next>
class RawClient {
 public:
  using Ws = websocket::stream<Next>;

  /// Plain connect and handshake to `port`; headers are added as given.
  static std::unique_ptr<RawClient> connect(std::uint16_t port,
                                            std::vector<std::pair<std::string, std::string>> headers = {},
                                            std::string path = "/@vardune/ws", ssl::context* tls = nullptr) {
    // The constructor is private, so connect is the only way to get a client. A failed TCP
    // connect, TLS handshake or websocket handshake gives nullptr.
    auto client = std::unique_ptr<RawClient>(new RawClient(tls));
    if (!client->open(port, std::move(headers), std::move(path))) return nullptr;
    return client;
  }

  void send_text(const std::string& text) { write(true, text); }
  void send_frame(const std::string& frame) { write(false, frame); }
  void send_json(const json& j) { send_text(j.dump()); }

  /// The next message, or nothing when none came within the time or the connection ended.
  /// A read that times out stays pending (cancelling would break the websocket), so the
  /// next call picks its message up.
  std::optional<WsMessageView> read(std::chrono::milliseconds timeout = kStep) {
    // A new read starts only when none is in flight, no finished message is still unclaimed, and
    // the connection is up. A read left pending by an earlier timeout is reused rather than
    // started again.
    if (!pending_ && !ready_ && !closed_) {
      pending_ = true;
      buffer_.clear();
      // The handler fills ready_ on success. Any error, including the peer's Close, marks the
      // client closed, so later calls return nothing at once.
      ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
        pending_ = false;
        if (!ec) ready_ = WsMessageView{ws_.got_text(), beast::buffers_to_string(buffer_.data())};
        else closed_ = true;
      });
    }
    if (pending_) {
      // restart is needed because run_for leaves the context stopped once it has run; without it,
      // the next run would return straight away.
      io_.restart();
      io_.run_for(timeout);
    }
    // Hands out the finished message and clears it, so each message is returned exactly once.
    return std::exchange(ready_, std::nullopt);
  }

  /// Reads until a text message whose "type" is `type` (skipping frames and other texts).
  std::optional<json> read_type(const std::string& type) {
    // One deadline covers the whole search, and each read gets only the time that is left.
    auto deadline = std::chrono::steady_clock::now() + kStep;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!m) return std::nullopt;
      if (!m->text) {
        frames_.push_back(*decode_frame(m->data));
        continue;
      }
      // JSON is parsed without exceptions, so a text that is not JSON is simply skipped.
      auto j = json::parse(m->data, nullptr, false);
      if (j.is_object() && j.value("type", "") == type) return j;
    }
    return std::nullopt;
  }

  /// Reads until a frame of `type` (texts are kept in `texts`).
  std::optional<Frame> read_frame(FrameType type, std::chrono::milliseconds timeout = kStep) {
    // Frames queued by earlier reads are served first, in the order they arrived.
    for (auto it = frames_.begin(); it != frames_.end(); ++it) {
      if (it->type == static_cast<std::uint8_t>(type)) {
        Frame f = *it;
        frames_.erase(it);
        return f;
      }
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!m) return std::nullopt;
      if (m->text) {
        // Texts met here go to the public texts list, which read_type does not look at.
        texts.push_back(m->data);
        continue;
      }
      auto f = decode_frame(m->data);
      if (f && f->type == static_cast<std::uint8_t>(type)) return f;
      // A frame of another type is queued for a later read_frame.
      if (f) frames_.push_back(*f);
    }
    return std::nullopt;
  }

  /// Owner handshake; returns "registered".
  json register_owner(const json& extra = json::object()) {
    // Sends hello as an owner with token "tok" and expects the relay's hello before it registers.
    send_json({{"type", "hello"}, {"role", "owner"}, {"version", 1}, {"client", "test"}, {"token", "tok"}});
    EXPECT_TRUE(read_type("hello"));
    // Every register field is present, with defaults for an http tunnel. extra replaces fields by
    // name: {"mode", "tcp"} makes a TCP tunnel.
    json reg = {{"type", "register"}, {"mode", "http"}, {"target", "127.0.0.1:3000"}, {"name", nullptr},
                {"keepHost", false}, {"resume", nullptr}, {"share", nullptr}};
    reg.update(extra);
    send_json(reg);
    // An error answer is returned too, so tests can check refusals. When no answer comes at all,
    // the result is a null json.
    auto answer = read_any_of({"registered", "error"});
    return answer.value_or(json());
  }

  std::optional<json> read_any_of(std::initializer_list<std::string> types) {
    // At most 50 messages are read, each with the default wait, before it gives up.
    for (int i = 0; i < 50; ++i) {
      auto m = read();
      if (!m) return std::nullopt;
      if (!m->text) {
        frames_.push_back(*decode_frame(m->data));
        continue;
      }
      auto j = json::parse(m->data, nullptr, false);
      for (const auto& t : types) {
        if (j.is_object() && j.value("type", "") == t) return j;
      }
    }
    return std::nullopt;
  }

  bool closed() const { return closed_; }
  std::vector<std::string> texts;

 private:
  explicit RawClient(ssl::context* tls) : ws_(make_ws(tls)) {}

  Ws make_ws(ssl::context* tls) {
    // The plain stream takes only the io_context; the TLS stream also takes the ssl context, which
    // tls must then point to.
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
      return Ws(io_);
    } else {
      return Ws(io_, *tls);
    }
  }

  bool open(std::uint16_t port, std::vector<std::pair<std::string, std::string>> headers, std::string path) {
    beast::error_code ec;
    // Always dials 127.0.0.1. For TLS, the TLS handshake must finish before the websocket
    // handshake is sent.
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return false;
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      ws_.next_layer().handshake(ssl::stream_base::client, ec);
      if (ec) return false;
    }
    // The decorator removes Beast's User-Agent header and sets each given header under its name
    // exactly as given, which the relay's handshake log is checked against.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.erase(beast::http::field::user_agent);
      for (const auto& [n, v] : headers) req.set(n, v);
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), path, ec);
    return !ec;
  }

  // Write errors are ignored; a broken connection shows up on the next read instead.
  void write(bool text, const std::string& data) {
    ws_.text(text);
    beast::error_code ec;
    ws_.write(asio::buffer(data), ec);
  }

  // Must stay declared before ws_: members are built in declaration order, and the constructor
  // builds ws_ from this context.
  asio::io_context io_;
  Ws ws_;
  beast::flat_buffer buffer_;
  std::vector<Frame> frames_;
  std::optional<WsMessageView> ready_;
  bool pending_ = false;
  bool closed_ = false;
};

using PlainClient = RawClient<beast::tcp_stream>;
using TlsClient = RawClient<beast::ssl_stream<beast::tcp_stream>>;

/// A visitor of a tunnel's public port, with reads that give up instead of hanging.
class VisitorSocket {
 public:
  // The connect takes no error code, so a port that does not answer makes the constructor throw.
  explicit VisitorSocket(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  // A blocking write of all the bytes, outside the io_context loop.
  void write(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  void shutdown_send() { socket_.shutdown(tcp::socket::shutdown_send); }
  std::uint16_t local_port() const { return socket_.local_endpoint().port(); }

  /// Reads until `n` bytes came, the peer ended (eof set) or the time ran out.
  std::string read(std::size_t n, std::chrono::milliseconds timeout = kStep) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Each pass starts one read and runs the context until that read completes or the deadline
    // passes. eof or an error stops the loop.
    while (out.size() < n && !eof && !error && std::chrono::steady_clock::now() < deadline) {
      std::array<char, 65536> buf;
      // buf belongs to the loop body; the code below waits for the handler in every case, so the
      // handler never runs after buf is gone.
      socket_.async_read_some(asio::buffer(buf), [&](beast::error_code ec, std::size_t got) {
        out.append(buf.data(), got);
        if (ec == asio::error::eof) eof = true;
        else if (ec && ec != asio::error::operation_aborted) error = ec;
      });
      io_.restart();
      io_.run_until(deadline);
      // When the deadline passed with the read still pending, it is cancelled and run to
      // completion. The handler then sees operation_aborted, which is not counted as an error.
      if (!io_.stopped()) {
        socket_.cancel();
        io_.run();
      }
    }
    return out;
  }

  bool eof = false;
  beast::error_code error;

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

// ---- owner side -----------------------------------------------------------------------------

// Visitors' sockets on the relay's own thread (0) and on threads of their own (2, as the
// transfer benchmark runs them): the same bytes, reports, credit and aborts either way.
class FakeRelayVisitorTest : public ::testing::TestWithParam<int> {
 protected:
  // Each relay in this suite takes its number of visitor threads from the test parameter.
  static FakeRelayOptions options(FakeRelayOptions base = {}) {
    base.visitor_threads = GetParam();
    return base;
  }
  /// Connects an owner that registers a tunnel of `mode`; the tunnel is empty when any step failed.
  static std::pair<std::unique_ptr<PlainClient>, std::optional<TunnelView>> owner_of(FakeRelay& relay,
                                                                                     const std::string& mode) {
    auto owner = PlainClient::connect(relay.port());
    // On any failed step the pair comes back empty, so the caller's check of the tunnel fails.
    if (!owner || owner->register_owner({{"mode", mode}}).value("type", "") != "registered") return {};
    auto tunnel = relay.wait_for_tunnel();
    return {std::move(owner), tunnel};
  }
};

INSTANTIATE_TEST_SUITE_P(VisitorThreads, FakeRelayVisitorTest, ::testing::Values(0, 2));

TEST_P(FakeRelayVisitorTest, OwnerRegistersAndAVisitorReachesTheOwnerBothWays) {
  FakeRelay relay(options());
  auto owner = PlainClient::connect(relay.port(), {{"authorization", "Bearer tok"}});
  ASSERT_TRUE(owner);

  // The relay logs the handshake as received: the request line, the headers in order with their
  // names as sent, and the raw text ending in the blank line.
  auto hs = relay.log().wait_for_handshake();
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->request_line, "GET /@vardune/ws HTTP/1.1");
  EXPECT_EQ(hs->header("Authorization"), "Bearer tok");
  EXPECT_EQ(hs->headers.back().first, "authorization") << "names are logged as sent";
  EXPECT_FALSE(hs->header("user-agent"));
  EXPECT_EQ(hs->raw.substr(hs->raw.size() - 4), "\r\n\r\n");

  json registered = owner->register_owner();
  ASSERT_EQ(registered.value("type", ""), "registered") << registered;
  auto tunnel = relay.wait_for_tunnel();
  ASSERT_TRUE(tunnel);
  const std::string code = registered["shareCode"];
  EXPECT_EQ(registered["id"], tunnel->id);
  // The public URL is the visitor port on loopback; connectUrl puts the share code under the
  // relay's own URL.
  EXPECT_EQ(registered["url"], "http://127.0.0.1:" + std::to_string(tunnel->visitor_port) + "/");
  EXPECT_EQ(registered["connectUrl"], relay.url() + "/@vardune/connect/" + code);
  // The share code is the tunnel's name followed by 26 more characters: a 30-character code gives
  // a 4-character name.
  EXPECT_EQ(tunnel->name, code.substr(0, code.size() - 26)) << "name = code minus its last 26 characters";
  EXPECT_EQ(registered["resumeToken"], tunnel->resume_token);
  EXPECT_EQ(registered["customUrls"], json::array());
  EXPECT_EQ(registered["persistent"], false);
  EXPECT_EQ(registered["access"], "open to anyone");
  EXPECT_EQ(relay.log().texts_in("register").size(), 1u);
  EXPECT_EQ(tunnel->register_text, relay.log().texts_in("register")[0]) << "kept verbatim";

  VisitorSocket visitor(tunnel->visitor_port);
  visitor.write("GET /page?q=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  // A visitor's bytes make the relay open a stream to the owner and then pass those bytes on it as
  // DATA.
  auto open = owner->read_frame(FrameType::kOpen);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->stream % 2, 0u) << "relay-opened ids are even";
  auto meta = decode_open(open->payload);
  EXPECT_EQ(meta.protocol, "tcp");
  EXPECT_EQ(meta.remote, "127.0.0.1:" + std::to_string(visitor.local_port()));
  auto data = owner->read_frame(FrameType::kData);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->stream, open->stream);
  EXPECT_EQ(data->payload, "GET /page?q=1 HTTP/1.1\r\nHost: x\r\n\r\n");

  const std::string response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  owner->send_frame(encode_frame(FrameType::kData, open->stream, response));
  owner->send_frame(encode_frame(FrameType::kClose, open->stream));
  // Asking for one byte more than the response shows the visitor gets exactly the response and
  // then the end of the stream.
  EXPECT_EQ(visitor.read(response.size() + 1), response);
  EXPECT_TRUE(visitor.eof) << "the owner's CLOSE ends the visitor's read side cleanly";

  // Ending the visitor's send side closes the stream toward the owner. After that the relay
  // reports the request, with the status the owner answered.
  visitor.shutdown_send();
  EXPECT_TRUE(owner->read_frame(FrameType::kClose));
  auto request = owner->read_type("request");
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["method"], "GET");
  EXPECT_EQ((*request)["path"], "/page?q=1");
  EXPECT_EQ((*request)["status"], 404);
  EXPECT_EQ((*request)["kind"], "http");
  EXPECT_EQ((*request)["ip"], "127.0.0.1");
}

TEST_P(FakeRelayVisitorTest, TcpTunnelReportsConnectionsAndAbortsAVisitorOnReset) {
  VARDUNE_SKIP_UNDER_WINE("a socket closed with SO_LINGER 0 ends with a clean end there, not a reset");
  FakeRelay relay(options());
  auto [owner, tunnel] = owner_of(relay, "tcp");
  ASSERT_TRUE(tunnel);
  // A TCP tunnel's URL uses the tcp scheme with the visitor port.
  EXPECT_EQ(tunnel->url, "tcp://127.0.0.1:" + std::to_string(tunnel->visitor_port));

  VisitorSocket visitor(tunnel->visitor_port);
  auto open = owner->read_frame(FrameType::kOpen);
  ASSERT_TRUE(open);
  auto opened = owner->read_type("connection");
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["event"], "open");
  visitor.write("abc");
  ASSERT_TRUE(owner->read_frame(FrameType::kData));
  // RESET from the owner must abort the visitor's socket; a plain end of stream would not do.
  owner->send_frame(encode_frame(FrameType::kReset, open->stream));
  visitor.read(1);
  EXPECT_FALSE(visitor.eof) << "an aborted stream must not look like a clean end";
  EXPECT_TRUE(visitor.error) << "the visitor sees the abort as an error";

  auto closed = owner->read_type("connection");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["event"], "close");
  EXPECT_EQ((*closed)["key"], (*opened)["key"]);
  // bytesIn counts the three bytes the visitor wrote.
  EXPECT_EQ((*closed)["bytesIn"], 3);
  EXPECT_EQ((*closed)["reason"], "reset");
}

TEST_P(FakeRelayVisitorTest, RelayKeepsToTheClientsWindowAndReturnsCredit) {
  // Data frames are kept out of the log, since megabytes of them would fill it.
  FakeRelay relay(options({.log_data_frames = false}));
  auto [owner, tunnel] = owner_of(relay, "http");
  ASSERT_TRUE(tunnel);

  // 3 MiB from the visitor, more than the 1 MiB window the relay may send before it is given
  // credit.
  constexpr std::size_t kSent = 3 << 20;
  VisitorSocket visitor(tunnel->visitor_port);
  // Written on its own thread, because the write can block once the relay stops reading at the end
  // of the window.
  std::thread pusher([&] { visitor.write(std::string(kSent, 'v')); });
  auto open = owner->read_frame(FrameType::kOpen);
  ASSERT_TRUE(open);
  std::size_t received = 0;
  // Reads until less than one chunk of the window is left, then takes whatever else arrives within
  // 300 ms. The total must stay within 1 MiB.
  while (received < (1u << 20) - kMaxDataChunk) {
    auto f = owner->read_frame(FrameType::kData);
    ASSERT_TRUE(f) << "after " << received;
    EXPECT_LE(f->payload.size(), kMaxDataChunk);
    received += f->payload.size();
  }
  while (auto f = owner->read_frame(FrameType::kData, std::chrono::milliseconds(300))) received += f->payload.size();
  EXPECT_LE(received, 1u << 20) << "never more than the window without credit";

  // Granting 4 MiB more lets the rest of the 3 MiB through.
  owner->send_frame(encode_window(open->stream, 4 << 20));
  while (received < kSent) {
    auto f = owner->read_frame(FrameType::kData);
    ASSERT_TRUE(f) << "after credit, at " << received;
    received += f->payload.size();
  }
  pusher.join();

  // The other way: what the relay passes on to the visitor comes back as credit.
  constexpr std::size_t kBack = 600 * 1024;
  std::string chunk(kMaxDataChunk, 'o');
  // The owner sends 600 KiB in chunks of at most kMaxDataChunk; the last chunk is cut to what is
  // left.
  for (std::size_t sent = 0; sent < kBack; sent += chunk.size()) {
    owner->send_frame(encode_frame(FrameType::kData, open->stream, std::string_view(chunk).substr(0, std::min(chunk.size(), kBack - sent))));
  }
  EXPECT_EQ(visitor.read(kBack).size(), kBack);
  std::uint64_t credit = 0;
  // Credit is read until at least 512 KiB has come back, for example two steps of 256 KiB. The
  // total may never exceed the 600 KiB that was passed on.
  while (credit < 512 * 1024) {
    auto w = owner->read_frame(FrameType::kWindow);
    ASSERT_TRUE(w) << "credit so far " << credit;
    auto c = decode_credit(w->payload);
    ASSERT_TRUE(c);
    EXPECT_GE(*c, 256u * 1024) << "credit goes back in steps of 256 KiB";
    credit += *c;
  }
  EXPECT_LE(credit, kBack);
}

TEST_P(FakeRelayVisitorTest, StoppingTheRelayEndsAVisitorMidStream) {
  // Declared outside the relay's scope, so the visitor outlives the relay and can read after it
  // stops.
  std::optional<VisitorSocket> visitor;
  {
    FakeRelay relay(options());
    auto [owner, tunnel] = owner_of(relay, "tcp");
    ASSERT_TRUE(tunnel);
    visitor.emplace(tunnel->visitor_port);
    visitor->write("abc");
    auto open = owner->read_frame(FrameType::kOpen);
    ASSERT_TRUE(open);
    ASSERT_TRUE(owner->read_frame(FrameType::kData));
    owner->send_frame(encode_frame(FrameType::kData, open->stream, "half"));
    EXPECT_EQ(visitor->read(4), "half");
  }  // the relay stops with the stream still open both ways
  visitor->read(1);
  EXPECT_TRUE(visitor->eof || visitor->error) << "the visitor's connection ends with the relay";
}

TEST(FakeRelayTest, ResumedRegistrationKeepsOrReplacesTheTunnel) {
  struct Case {
    bool replace;
    bool same_id;
    const char* why;
  };
  // Runs once keeping the tunnel and once replacing it, each case with a relay of its own.
  for (const Case& c : {Case{false, true, "a resume token brings the same tunnel back"},
                        Case{true, false, "replace_on_resume hands out a new tunnel"}}) {
    SCOPED_TRACE(c.why);
    FakeRelay relay;
    auto first = PlainClient::connect(relay.port());
    ASSERT_TRUE(first);
    json one = first->register_owner();
    ASSERT_EQ(one.value("type", ""), "registered");
    // Dropping the connections keeps the tunnel but leaves it with no owner link (0); that is the
    // state a resume starts from.
    relay.drop_connections();
    ASSERT_TRUE(relay.wait_for_tunnel([](const TunnelView& t) { return t.owner_link == 0; }));
    relay.set_replace_on_resume(c.replace);

    auto second = PlainClient::connect(relay.port());
    ASSERT_TRUE(second);
    // The second owner resumes with the first registration's resume token and share code.
    json two = second->register_owner({{"resume", one["resumeToken"]}, {"share", one["shareCode"]}});
    ASSERT_EQ(two.value("type", ""), "registered");
    EXPECT_EQ(two["id"] == one["id"], c.same_id);
    EXPECT_EQ(two["url"] == one["url"], c.same_id);
    EXPECT_NE(two["resumeToken"], one["resumeToken"]) << "every registration gets a fresh token";
    // Either way, only one tunnel remains.
    EXPECT_EQ(relay.tunnels().size(), 1u);
  }
}

TEST(FakeRelayTest, RefusalsReachTheClientAsErrorsOrFailedHandshakes) {
  {
    FakeRelay relay;
    // Refuses the next registration only, with the given code and message; the registration after
    // it succeeds.
    relay.refuse_registrations(1, "quota_exceeded", "Too many tunnels");
    auto owner = PlainClient::connect(relay.port());
    ASSERT_TRUE(owner);
    json refused = owner->register_owner();
    EXPECT_EQ(refused, json({{"type", "error"}, {"code", "quota_exceeded"}, {"message", "Too many tunnels"}}));
    EXPECT_EQ(owner->register_owner().value("type", ""), "registered") << "only the next one was refused";
  }
  {
    FakeRelay relay({.token = "secret"});
    auto wrong = PlainClient::connect(relay.port(), {{"authorization", "Bearer tok"}});
    ASSERT_TRUE(wrong);
    // The relay expects "secret" and the client sends "tok", so the refusal comes as an error
    // message, not as a failed handshake.
    EXPECT_EQ(wrong->register_owner().value("code", ""), "unauthorized") << "token checked";
  }
  {
    FakeRelay relay;
    // A non-zero status answers every handshake with that status, whatever the path; 0 returns to
    // normal handling.
    relay.set_handshake_status(401);
    EXPECT_FALSE(PlainClient::connect(relay.port()));
    EXPECT_FALSE(PlainClient::connect(relay.port(), {}, "/elsewhere"));
    relay.set_handshake_status(0);
    EXPECT_FALSE(PlainClient::connect(relay.port(), {}, "/elsewhere")) << "only the websocket path upgrades";
    // A base path in front of /@vardune/ws is accepted as well.
    EXPECT_TRUE(PlainClient::connect(relay.port(), {}, "/base/@vardune/ws")) << "a server URL with a path";
    auto events = relay.log().events();
    std::vector<std::string> rejected;
    for (const auto& e : events) {
      if (e.kind == RelayEvent::Kind::kRejected) rejected.push_back(e.text);
    }
    // The two 401 refusals came while the status was set, then a 404 for the wrong path; the
    // accepted connection is not listed among the rejections.
    EXPECT_EQ(rejected, (std::vector<std::string>{"401 Unauthorized", "401 Unauthorized", "404 Not Found"}));
    // Refused connections count toward the four ended connections waited for here.
    EXPECT_TRUE(relay.log().wait_for_closed(4)) << "refused connections count as ended too";
  }
}

// ---- joiner side ----------------------------------------------------------------------------

TEST(FakeRelayTest, JoinerStreamsAndDatagramsAreBridgedToTheOwner) {
  FakeRelay relay;
  auto owner = PlainClient::connect(relay.port());
  ASSERT_TRUE(owner);
  json registered = owner->register_owner({{"mode", "tcp"}, {"target", "127.0.0.1:4000"}, {"name", "demo"}});
  ASSERT_EQ(registered.value("type", ""), "registered");

  auto joiner = PlainClient::connect(relay.port());
  ASSERT_TRUE(joiner);
  // A joiner's hello carries no token.
  joiner->send_json({{"type", "hello"}, {"role", "joiner"}, {"version", 1}, {"client", "test"}});
  ASSERT_TRUE(joiner->read_type("hello"));
  joiner->send_json({{"type", "join"}, {"code", registered["shareCode"]}});
  auto joined = joiner->read_type("joined");
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, json({{"type", "joined"}, {"port", 4000}, {"online", true}, {"name", "demo"}}));
  EXPECT_TRUE(relay.wait_for_tunnel([](const TunnelView& t) { return t.joiners == 1; }));

  // The joiner picks its own odd stream ids (1, 3). The owner sees the relay's id for the stream,
  // and replies reach the joiner under the joiner's id 1.
  joiner->send_frame(encode_frame(FrameType::kOpen, 1, encode_open({"tcp", "127.0.0.1:999"})));
  auto open = owner->read_frame(FrameType::kOpen);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->payload, encode_open({"tcp", "127.0.0.1:999"}));
  joiner->send_frame(encode_frame(FrameType::kData, 1, "ping?"));
  auto up = owner->read_frame(FrameType::kData);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->payload, "ping?");
  owner->send_frame(encode_frame(FrameType::kData, open->stream, "pong!"));
  auto down = joiner->read_frame(FrameType::kData);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->stream, 1u);
  EXPECT_EQ(down->payload, "pong!");
  owner->send_frame(encode_frame(FrameType::kClose, open->stream));
  EXPECT_TRUE(joiner->read_frame(FrameType::kClose));

  // The DATAGRAM follows its OPEN at once, without waiting for the owner to see the OPEN.
  joiner->send_frame(encode_frame(FrameType::kOpen, 3, encode_open({"udp", "127.0.0.1:53"})));
  joiner->send_frame(encode_frame(FrameType::kDatagram, 3, "dgram"));
  auto udp_open = owner->read_frame(FrameType::kOpen);
  ASSERT_TRUE(udp_open);
  EXPECT_EQ(decode_open(udp_open->payload).protocol, "udp");
  auto dgram = owner->read_frame(FrameType::kDatagram);
  ASSERT_TRUE(dgram);
  EXPECT_EQ(dgram->payload, "dgram");
  owner->send_frame(encode_frame(FrameType::kReset, udp_open->stream));
  auto reset = joiner->read_frame(FrameType::kReset);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->stream, 3u);

  // The owner's bye reaches the joiner with a reason, and the tunnel is removed.
  owner->send_json({{"type", "bye"}});
  auto bye = joiner->read_type("bye");
  ASSERT_TRUE(bye);
  EXPECT_EQ((*bye)["reason"], "the owner closed the share");
  EXPECT_TRUE(relay.tunnels().empty());
}

TEST(FakeRelayTest, AClientThatSendsPastItsWindowIsNoted) {
  FakeRelay relay({.log_data_frames = false});
  auto owner = PlainClient::connect(relay.port());
  ASSERT_TRUE(owner);
  json registered = owner->register_owner({{"mode", "tcp"}});
  auto joiner = PlainClient::connect(relay.port());
  ASSERT_TRUE(joiner);
  joiner->send_json({{"type", "join"}, {"code", registered["shareCode"]}});
  ASSERT_TRUE(joiner->read_type("joined"));
  joiner->send_frame(encode_frame(FrameType::kOpen, 1, encode_open({"tcp", "x"})));
  // The owner grants nothing beyond its first MiB, so at most that much is credited back to
  // the joiner; everything past two MiB breaks the joiner's window.
  const std::string chunk = encode_frame(FrameType::kData, 1, std::string(kMaxDataChunk, 'j'));
  // These 32 chunks add up to the two MiB that the check below still allows.
  for (int i = 0; i < 32; ++i) joiner->send_frame(chunk);
  EXPECT_FALSE(relay.log().wait_for(
      [](const RelayLog::Events& events) {
        return std::any_of(events.begin(), events.end(), [](const RelayEvent& e) { return e.text.starts_with("window overrun"); });
      },
      std::chrono::milliseconds(200)))
      << "two MiB is within the window plus the credit the relay could return";
  // One chunk more goes past the window, and the relay logs an overrun on the joiner's stream 1.
  joiner->send_frame(chunk);
  EXPECT_TRUE(relay.log().wait_for([](const RelayLog::Events& events) {
    return std::any_of(events.begin(), events.end(),
                       [](const RelayEvent& e) { return e.text == "window overrun on stream 1"; });
  }));
}

TEST(FakeRelayTest, JoinErrors) {
  FakeRelay relay;
  auto owner = PlainClient::connect(relay.port());
  ASSERT_TRUE(owner);
  json registered = owner->register_owner();
  const std::string code = registered["shareCode"];
  struct Case {
    std::string code;
    int refuse;
    std::string expected;
    const char* why;
  };
  // A code is checked for its form before it is looked up: at least 27 characters, using only
  // letters, digits and '-'. A well-formed code that names no tunnel gives not_found.
  const Case cases[] = {
      {"short", 0, "invalid_code", "fewer than 27 characters"},
      {std::string(30, 'a') + "!", 0, "invalid_code", "a character outside letters, digits and '-'"},
      {"nobody-" + std::string(26, 'x'), 0, "not_found", "well formed but unknown"},
      {code, 1, "not_found", "refuse_joins answers even a good code"},
      {code, 0, "", "and then the good code joins"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // refuse_joins(1) refuses the next join only, so the last case joins with the same code.
    if (c.refuse) relay.refuse_joins(c.refuse);
    auto joiner = PlainClient::connect(relay.port());
    ASSERT_TRUE(joiner);
    joiner->send_json({{"type", "join"}, {"code", c.code}});
    auto answer = joiner->read_any_of({"joined", "error"});
    ASSERT_TRUE(answer);
    // An empty expected code stands for a joined answer, which has no code field.
    EXPECT_EQ(answer->value("code", ""), c.expected) << *answer;
  }
}

// ---- visitors over UDP ----------------------------------------------------------------------

TEST(FakeRelayTest, UdpVisitorsBecomeDatagramStreams) {
  FakeRelay relay;
  auto owner = PlainClient::connect(relay.port());
  ASSERT_TRUE(owner);
  ASSERT_EQ(owner->register_owner({{"mode", "tcp"}}).value("type", ""), "registered");
  auto tunnel = relay.wait_for_tunnel();
  ASSERT_TRUE(tunnel);

  asio::io_context io;
  // The visitor's UDP socket, bound to any free loopback port.
  udp::socket socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::endpoint relay_end(asio::ip::make_address("127.0.0.1"), tunnel->visitor_port);
  // Two datagrams from the same peer share one stream, opened by the first of them.
  socket.send_to(asio::buffer(std::string("one")), relay_end);
  socket.send_to(asio::buffer(std::string("two")), relay_end);
  auto open = owner->read_frame(FrameType::kOpen);
  ASSERT_TRUE(open);
  EXPECT_EQ(decode_open(open->payload).protocol, "udp");
  EXPECT_EQ(decode_open(open->payload).remote, "127.0.0.1:" + std::to_string(socket.local_endpoint().port()));
  for (const char* expected : {"one", "two"}) {
    auto d = owner->read_frame(FrameType::kDatagram);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->stream, open->stream) << "one stream per peer";
    EXPECT_EQ(d->payload, expected);
  }
  owner->send_frame(encode_frame(FrameType::kDatagram, open->stream, "back"));
  std::array<char, 16> buf;
  udp::endpoint from;
  std::size_t got = 0;
  // Waits up to kStep for the answer; if nothing comes, got stays 0 and the check fails on an
  // empty string.
  socket.async_receive_from(asio::buffer(buf), from, [&](beast::error_code, std::size_t n) { got = n; });
  io.run_for(kStep);
  EXPECT_EQ(std::string(buf.data(), got), "back");
}

// ---- faults ---------------------------------------------------------------------------------

TEST(FakeRelayTest, FaultsFromTheTest) {
  FakeRelay relay;
  auto owner = PlainClient::connect(relay.port());
  ASSERT_TRUE(owner);
  ASSERT_EQ(owner->register_owner().value("type", ""), "registered");
  auto tunnel = relay.wait_for_tunnel();
  ASSERT_TRUE(tunnel);

  owner->send_text(R"({"type":"ping"})");
  auto pong = owner->read();
  ASSERT_TRUE(pong);
  // The relay answers a ping with this exact pong text.
  EXPECT_EQ(pong->data, R"({"type":"pong"})");

  relay.set_silent(true);
  owner->send_text(R"({"type":"ping"})");
  // The read that timed out stays pending and picks up the pong of the next ping.
  EXPECT_FALSE(owner->read(std::chrono::milliseconds(300))) << "a silent relay answers nothing";
  relay.set_silent(false);
  owner->send_text(R"({"type":"ping"})");
  EXPECT_TRUE(owner->read_type("pong"));

  // send_to_owner passes the text to the tunnel's owner as it is, and fails when the owner is
  // offline, as the end of the test checks.
  ASSERT_TRUE(relay.send_to_owner(tunnel->id, R"({"type":"error","message":"tunnel removed"})"));
  auto injected = owner->read();
  ASSERT_TRUE(injected);
  EXPECT_EQ(injected->data, R"({"type":"error","message":"tunnel removed"})") << "sent verbatim";
  // send_raw sends a binary message (false: not text) on a link, even one that is not a valid
  // frame.
  ASSERT_TRUE(relay.send_raw(tunnel->owner_link, false, "\x02"));
  auto raw = owner->read();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->data, "\x02");

  auto other = PlainClient::connect(relay.port());
  ASSERT_TRUE(other);
  auto other_link = relay.log().wait_for_link(1);
  ASSERT_TRUE(other_link);
  // close_link ends the second client's link with a websocket Close.
  ASSERT_TRUE(relay.close_link(*other_link));
  EXPECT_FALSE(other->read());
  EXPECT_TRUE(other->closed()) << "an orderly Close from the relay";

  // Dropping ends the connections; the tunnel stays, with no owner link.
  relay.drop_connections();
  EXPECT_FALSE(owner->read());
  EXPECT_TRUE(owner->closed());
  EXPECT_TRUE(relay.log().wait_for_closed(2));
  EXPECT_TRUE(relay.wait_for_tunnel([](const TunnelView& t) { return t.owner_link == 0; }));
  EXPECT_FALSE(relay.send_to_owner(tunnel->id, "{}")) << "the owner is offline";
}

TEST(FakeRelayTest, SilentRelayTakesConnectionsButNeverAnswersTheHandshake) {
  FakeRelay relay;
  relay.set_silent(true);
  std::atomic<bool> connected{false};
  // The connect runs on its own thread because a silent relay never answers the handshake; only
  // dropping the connections lets it return.
  std::thread t([&] { connected = PlainClient::connect(relay.port()) != nullptr; });
  EXPECT_TRUE(relay.log().wait_for_handshake()) << "the request is read and logged";
  relay.drop_connections();
  t.join();
  EXPECT_FALSE(connected);
}

// A client that connects and then says nothing must not keep a relay that is going away busy:
// the relay closes the connection itself.
TEST(FakeRelayTest, StoppingClosesConnectionsThatNeverFinishedTheirHandshake) {
  struct Case {
    bool tls;
    bool silent;
    const char* why;
  };
  const Case cases[] = {
      {false, false, "waiting for the request"},
      {true, false, "waiting for the TLS hello"},
      {false, true, "a silent relay holding a request unanswered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The client socket outlives the relay, so the read after the relay's scope sees what stopping
    // did to the connection.
    asio::io_context io;
    tcp::socket client(io);
    {
      FakeRelay relay({.tls = c.tls});
      relay.set_silent(c.silent);
      client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port()));
      // In the silent case a whole request is sent, so that the relay holds it unanswered.
      if (c.silent) asio::write(client, asio::buffer(std::string("GET /@vardune/ws HTTP/1.1\r\nHost: x\r\n\r\n")));
      ASSERT_TRUE(relay.log().wait_for([](const RelayLog::Events& events) {
        return std::any_of(events.begin(), events.end(),
                           [](const RelayEvent& e) { return e.kind == RelayEvent::Kind::kAccepted; });
      }));
      if (c.silent) { ASSERT_TRUE(relay.log().wait_for_handshake()); }
    }
    char byte;
    boost::system::error_code ec;
    // On a connection the relay has closed, the read ends with an error such as eof or a reset.
    asio::read(client, asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec) << "the relay closed its end";
  }
}

// ---- TLS ------------------------------------------------------------------------------------

TEST(FakeRelayTest, TlsRelayServesASelfSignedCertificate) {
  FakeRelay relay({.tls = true});
  EXPECT_EQ(relay.url(), "https://127.0.0.1:" + std::to_string(relay.port()));
  EXPECT_EQ(relay.ws_url(), "wss://127.0.0.1:" + std::to_string(relay.port()) + "/@vardune/ws");
  ASSERT_NE(relay.cert_pem().find("BEGIN CERTIFICATE"), std::string::npos);

  ssl::context verifying(ssl::context::tls_client);
  // System trust only, which does not include the relay's freshly made self-signed certificate.
  verifying.set_default_verify_paths();
  verifying.set_verify_mode(ssl::verify_peer);
  EXPECT_FALSE(TlsClient::connect(relay.port(), {}, "/@vardune/ws", &verifying)) << "not trusted by the system";

  ssl::context trusting_it(ssl::context::tls_client);
  trusting_it.add_certificate_authority(asio::buffer(relay.cert_pem()));
  trusting_it.set_verify_mode(ssl::verify_peer);
  trusting_it.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
  auto owner = TlsClient::connect(relay.port(), {}, "/@vardune/ws", &trusting_it);
  ASSERT_TRUE(owner) << "valid for 127.0.0.1 when trusted";
  EXPECT_EQ(owner->register_owner().value("type", ""), "registered");
}

// ---- the shell program ----------------------------------------------------------------------

TEST(FakeRelayProgramTest, PrintsWhereItListensAndRefusesBadArguments) {
  const std::string program = std::string(VARDUNE_BUILD_DIR) + "/fake_relay";
  // A healthy relay runs until it is ended: it is started, read, and ended by the test.
  struct Running {
    std::vector<std::string> args;
    std::string out_prefix;
    const char* why;
  };
  const Running running[] = {
      {{"--print-url"}, "http://127.0.0.1:", "plain, URL alone on the first line"},
      {{"--print-url", "--tls"}, "https://127.0.0.1:", "TLS"},
      {{}, "fake relay listening on http://127.0.0.1:", "the long form"},
  };
  for (const auto& c : running) {
    SCOPED_TRACE(c.why);
    testing::TempDir home("fake-relay-program");
    // Started in a temporary folder; the first full line of output is enough to check.
    Child relay(program, home.path(), c.args, {});
    EXPECT_TRUE(relay.wait_for_output("\n")) << relay.err();
    EXPECT_TRUE(relay.out().starts_with(c.out_prefix)) << relay.out();
    // With a zero wait, -1 means the program is still running; had it ended by itself here, the
    // start would have failed.
    EXPECT_EQ(relay.wait(std::chrono::milliseconds(0)), -1) << "ended by itself: " << relay.err();
  }
  struct Refused {
    std::vector<std::string> args;
    std::string err_part;
    const char* why;
  };
  // Each of these ends at once with exit code 2, nothing on stdout and the reason on stderr.
  const Refused refused[] = {
      {{program, "--port", "70000"}, "\"70000\" is not a port", "port out of range"},
      {{program, "--bogus"}, "unknown argument \"--bogus\"", "unknown flag"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    // Runs the program directly, with its path as the first argument, and captures its output.
    auto result = platform::run_process(c.args, {.capture_output = true});
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->exit_code, 2) << result->err;
    EXPECT_EQ(result->out, "");
    EXPECT_NE(result->err.find(c.err_part), std::string::npos) << result->err;
  }
}

}  // namespace
}  // namespace vardune::fake

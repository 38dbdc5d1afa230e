// The relay connection against the fake relay over loopback: handshake, TLS, faults, streams.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <fstream>

#include "base/runtime.h"
#include "mux/connection.h"
#include "support/closed_port.h"
#include "support/fake_relay.h"

namespace vardune::mux {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = StreamEvent::Kind;

// Completes once the relay has logged a websocket request (polls: the log lives on another thread).
asio::awaitable<void> handshake_seen(const fake::RelayLog* log) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (log->handshakes().empty()) {
    tick.expires_after(5ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
}

struct RelayFixture : ::testing::Test {
  Result<Connection> open(const std::string& url, std::optional<std::string> token = {},
                          bool accept_invalid_certs = false, MuxOptions options = {}) {
    return rt.block_on(connect(url, std::move(token), accept_invalid_certs, options));
  }
  std::string error_of(const std::string& url, std::optional<std::string> token = {}, bool accept = false,
                       MuxOptions options = {}) {
    auto c = open(url, std::move(token), accept, options);
    return c.ok() ? "connected" : c.error().to_string();
  }
  nlohmann::json expect_type(Connection& c, const std::string& type) {
    auto got = rt.block_on(expect(c.control, type));
    EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().to_string());
    return got.ok() ? *got : nlohmann::json();
  }
  void say(Connection& c, nlohmann::json value) { EXPECT_TRUE(rt.block_on(c.mux->send_json(std::move(value))).ok()); }
  // Says hello and registers a tcp tunnel over `c`, as an owner does: the tunnel as the relay has it.
  std::optional<fake::TunnelView> register_tcp(fake::FakeRelay& relay, Connection& c) {
    say(c, {{"type", "hello"}});
    expect_type(c, "hello");
    say(c, {{"type", "register"}, {"mode", "tcp"}, {"target", "127.0.0.1:9"}});
    expect_type(c, "registered");
    return relay.wait_for_tunnel();
  }
  StreamEvent recv(StreamReader& r) {
    return rt.block_on([](StreamReader& r) -> asio::awaitable<StreamEvent> { co_return (co_await r.recv()).value(); }(r));
  }

  Runtime rt{4};
};

// What a relay connection does once it is open, over ws:// and wss:// alike (the TLS link has a
// record loop of its own, so every path through it is run over both).
struct OverBoth : RelayFixture, ::testing::WithParamInterface<bool> {
  fake::FakeRelayOptions with_link(fake::FakeRelayOptions options = {}) {
    options.tls = GetParam();
    return options;
  }
  Result<Connection> open_to(const fake::FakeRelay& relay, std::optional<std::string> token = {}, MuxOptions options = {}) {
    return open(relay.ws_url(), std::move(token), relay.tls(), options);
  }
};
INSTANTIATE_TEST_SUITE_P(Link, OverBoth, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "wss" : "ws"); });

TEST_F(RelayFixture, HandshakeCarriesExactlyTheExpectedHeaders) {
  fake::FakeRelay relay;
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> authorization;
    const char* why;
  } cases[] = {
      {"tok-1", "Bearer tok-1", "owner"},
      {std::nullopt, std::nullopt, "joiner"},
      // HTTP drops white space at the end of a value, so the blank after Bearer cannot travel.
      {"", "Bearer", "an empty token still sends the header"},
      {"a\tb", "Bearer a\tb", "a tab is allowed"},
  };
  std::size_t nth = 0;
  for (const auto& c : cases) {
    auto conn = open(relay.ws_url(), c.token);
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    auto hs = relay.log().wait_for_handshake(nth++);
    ASSERT_TRUE(hs) << c.why;
    EXPECT_EQ(hs->request_line, "GET /@vardune/ws HTTP/1.1") << c.why;
    std::vector<std::string> names;
    for (const auto& [name, value] : hs->headers) names.push_back(name);
    std::vector<std::string> want = {"Host", "Connection", "Upgrade", "Sec-WebSocket-Version", "Sec-WebSocket-Key"};
    if (c.authorization) want.push_back("authorization");
    EXPECT_EQ(names, want) << c.why << "\n" << hs->raw;
    EXPECT_EQ(hs->header("Host"), "127.0.0.1:" + std::to_string(relay.port()));
    EXPECT_EQ(hs->header("Connection"), "Upgrade");
    if (c.authorization) {
      EXPECT_NE(hs->raw.find("\r\nauthorization: " + *c.authorization + "\r\n"), std::string::npos) << hs->raw;
    }
    rt.block_on(conn->mux->close());
  }
}

TEST_F(RelayFixture, RefusedSetUpsSayWhy) {
  fake::FakeRelay relay;
  const std::string port = std::to_string(relay.port());
  struct Case {
    std::string url;
    std::optional<std::string> token;
    std::string want_prefix;
    const char* why;
  } cases[] = {
      {"not a url", {}, "Invalid server URL: ", "no scheme"},
      {"ws:///@vardune/ws", {}, "Invalid server URL: ", "no host"},
      {"http://127.0.0.1:" + port + "/@vardune/ws", {}, "Could not connect to http://127.0.0.1:" + port +
           "/@vardune/ws: URL scheme not supported", "not a websocket scheme"},
      {relay.ws_url(), "a\nb", "failed to parse header value", "a line feed in the token"},
      {relay.ws_url(), "caf\xc3\xa9", "Could not connect to " + relay.ws_url() + ": ", "a byte above 127"},
      {"ws://127.0.0.1:" + port + "/elsewhere", {}, "Could not connect to ws://127.0.0.1:" + port + "/elsewhere: ",
       "the relay answers 404"},
  };
  for (const auto& c : cases) {
    const auto got = error_of(c.url, c.token);
    EXPECT_EQ(got.substr(0, c.want_prefix.size()), c.want_prefix) << c.why << ": " << got;
  }
  EXPECT_EQ(relay.log().handshakes().size(), 1u) << "only the 404 reached the relay's HTTP layer";
}

TEST_F(RelayFixture, UnauthorizedHandshakeFailsWithTheUrlAsGiven) {
  fake::FakeRelay relay;
  relay.set_handshake_status(401);
  const auto got = error_of(relay.ws_url(), "tok");
  const std::string want = "Could not connect to " + relay.ws_url() + ": ";
  EXPECT_EQ(got.substr(0, want.size()), want) << got;
  EXPECT_GT(got.size(), want.size());
}

TEST_F(RelayFixture, ClosedPortIsAFailedAttempt) {
  testing::ClosedPort closed;
  const std::string url = "ws://127.0.0.1:" + std::to_string(closed.port()) + "/@vardune/ws";
  EXPECT_EQ(error_of(url), "Could not connect to " + url + ": Connection refused");
}

TEST_F(RelayFixture, SetUpIsBoundedInTime) {
  fake::FakeRelay relay;
  relay.set_silent(true);  // accepts TCP, never answers the handshake
  MuxOptions options;
  options.connect_timeout = 200ms;
  EXPECT_EQ(error_of(relay.ws_url(), {}, false, options),
            "Could not connect to " + relay.ws_url() + ": no answer within 200 ms");
}

TEST_F(RelayFixture, DroppingAHangingSetUpClosesItsConnection) {
  using namespace asio::experimental::awaitable_operators;
  fake::FakeRelay relay;
  relay.set_silent(true);
  const auto started = std::chrono::steady_clock::now();
  // The set-up is dropped once it hangs for real, with its request at the relay: a stop at a
  // fixed time could come before the connection even exists on a busy machine.
  auto outcome = rt.block_on([](std::string url, const fake::RelayLog* log) -> asio::awaitable<bool> {
    auto r = co_await (connect(url, std::nullopt, false) || handshake_seen(log));
    co_return r.index() == 1;
  }(relay.ws_url(), &relay.log()));
  EXPECT_TRUE(outcome) << "the stop won";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  relay.set_silent(false);
  EXPECT_TRUE(relay.log().wait_for_closed(1)) << "the half-open connection was closed";
}

TEST_F(RelayFixture, TlsChecksTheCertificateUnlessTheUserAcceptsAnything) {
  fake::FakeRelay relay({.tls = true});
  const auto refused = error_of(relay.ws_url());
  const std::string want = "Could not connect to " + relay.ws_url() + ": ";
  EXPECT_EQ(refused.substr(0, want.size()), want) << refused;
  EXPECT_NE(refused.find("certificate"), std::string::npos) << refused;

  auto conn = open(relay.ws_url(), "tok", true);
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  say(*conn, {{"type", "hello"}});
  EXPECT_EQ(expect_type(*conn, "hello")["server"], "fake-relay");
}

TEST_P(OverBoth, SilentRelayIsDeclaredLost) {
  fake::FakeRelay relay(with_link());
  MuxOptions options;
  options.silence_limit = 200ms;
  auto conn = open_to(relay, {}, options);
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  relay.set_silent(true);
  auto end = conn->control.recv_blocking_until(std::chrono::steady_clock::now() + 5s);
  EXPECT_FALSE(end);
  EXPECT_TRUE(conn->control.ended());
  EXPECT_TRUE(conn->mux->is_closed());
}

TEST_P(OverBoth, KeepalivePingsAreAnsweredByTheRelay) {
  fake::FakeRelay relay(with_link());
  MuxOptions options;
  options.ping_interval = 30ms;
  // Only the relay's pongs keep it alive past this. (500 ms was too short under wine on a busy
  // machine: a pause of the whole process ended the connection there.)
  options.silence_limit = 2s;
  auto conn = open_to(relay, {}, options);
  ASSERT_TRUE(conn.ok());
  EXPECT_TRUE(relay.log().wait_for_text("ping", 100));  // about 3 s: well past the limit
  EXPECT_FALSE(conn->mux->is_closed());
  EXPECT_TRUE(relay.log().texts_out("pong").size() >= 100);
}

TEST_P(OverBoth, ClosingOrReleasingEndsTheWebsocket) {
  fake::FakeRelay relay(with_link());
  {
    auto conn = open_to(relay);
    ASSERT_TRUE(conn.ok());
    say(*conn, {{"type", "bye"}});
    rt.block_on(conn->mux->close());
    EXPECT_TRUE(relay.log().wait_for_closed(1));
    EXPECT_EQ(relay.log().texts_in("bye").size(), 1u);
  }
  {
    auto conn = open_to(relay);
    ASSERT_TRUE(conn.ok());
    conn = Error("released");
    EXPECT_TRUE(relay.log().wait_for_closed(2)) << "a released connection must not linger";
  }
}

TEST_P(OverBoth, RelayCloseEndsTheQueuesAndSends) {
  fake::FakeRelay relay(with_link());
  auto conn = open_to(relay);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(relay.log().wait_for_handshake());
  relay.close_link(relay.log().handshakes().back().link);
  EXPECT_FALSE(conn->control.recv_blocking_until(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(rt.block_on(conn->mux->send(Message::text("{}"))).error().to_string(), "connection closed");
}

#ifdef __linux__
// This process's peak resident memory since the last reset_peak_memory(), in MiB.
long peak_memory_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }
#endif

// A broken or hostile relay's control messages cost the client no more than a small message
// would, and the connection goes on: later control messages, pings and streams all work.
TEST_P(OverBoth, HostileControlMessagesAreDroppedAndTheConnectionGoesOn) {
  fake::FakeRelay relay(with_link({.report_visitors = false}));
  auto conn = open_to(relay, "tok");
  ASSERT_TRUE(conn.ok());
  auto tunnel = register_tcp(relay, *conn);
  ASSERT_TRUE(tunnel);
  const int link = tunnel->owner_link;

  std::string objects;
  for (int i = 0; i < 1'000'000; ++i) objects += R"({"a":)";
  objects += "1" + std::string(1'000'000, '}');
#ifdef __linux__
  reset_peak_memory();
  const long before = peak_memory_mib();
#endif
  ASSERT_TRUE(relay.send_raw(link, true, std::string(16 << 20, '[')));
  ASSERT_TRUE(relay.send_raw(link, true, std::move(objects)));
  ASSERT_TRUE(relay.send_raw(link, true, R"({"type":"ping"})"));
  ASSERT_TRUE(relay.send_raw(link, true, R"({"type":"marker"})"));
  expect_type(*conn, "marker");
  EXPECT_TRUE(relay.log().wait_for_text("pong")) << "the ping after them is answered";
#ifdef __linux__
  // The relay in this process keeps its own copies of what it sent (about 50 MiB); the client
  // building either message as a document took well over a gigabyte.
  const long growth = peak_memory_mib() - before;
  EXPECT_LT(growth, 200) << "peak memory grew by " << growth << " MiB";
  std::printf("peak memory growth while hostile messages were read: %ld MiB\n", growth);
#endif

  asio::io_context io;
  asio::ip::tcp::socket visitor(io);
  visitor.connect({asio::ip::make_address("127.0.0.1"), tunnel->visitor_port});
  auto opened = conn->incoming.recv_blocking_until(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(opened) << "a stream opens after them";
  asio::write(visitor, asio::buffer(std::string("up")));
  auto e = recv(opened->stream.reader);
  EXPECT_EQ(e.kind, Kind::kData);
  EXPECT_EQ(e.bytes.view(), "up");
}

// One visitor through the relay to an owner stream and back, including an orderly end.
TEST_P(OverBoth, VisitorBytesTravelBothWaysOverAStream) {
  fake::FakeRelay relay(with_link({.report_visitors = false}));
  auto conn = open_to(relay, "tok");
  ASSERT_TRUE(conn.ok());
  auto tunnel = register_tcp(relay, *conn);
  ASSERT_TRUE(tunnel);

  asio::io_context io;
  asio::ip::tcp::socket visitor(io);
  visitor.connect({asio::ip::make_address("127.0.0.1"), tunnel->visitor_port});
  auto opened = conn->incoming.recv_blocking_until(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->meta.protocol, "tcp");
  EXPECT_EQ(opened->meta.remote, "127.0.0.1:" + std::to_string(visitor.local_endpoint().port()));

  // More than the window each way, so that credit has to flow.
  const std::string up(3 << 20, 'u');
  std::thread writer([&] { asio::write(visitor, asio::buffer(up)); });
  std::string got;
  while (got.size() < up.size()) {
    auto e = recv(opened->stream.reader);
    ASSERT_EQ(e.kind, Kind::kData);
    got += e.bytes.view();
  }
  writer.join();
  EXPECT_EQ(got, up);

  const std::string down(3 << 20, 'd');
  std::string back(down.size(), '\0');
  std::thread reader([&] { asio::read(visitor, asio::buffer(back)); });
  EXPECT_TRUE(rt.block_on(opened->stream.writer.send(down)).ok());
  reader.join();
  EXPECT_EQ(back, down);

  visitor.shutdown(asio::ip::tcp::socket::shutdown_send);
  EXPECT_EQ(recv(opened->stream.reader).kind, Kind::kFin);
  rt.block_on(opened->stream.writer.close());
  char c;
  boost::system::error_code ec;
  visitor.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_TRUE(relay.log().frames_in(6).empty()) << "a finished stream is not reset";
}

}  // namespace
}  // namespace vardune::mux

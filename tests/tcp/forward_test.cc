// How forwarded connections end, seen from both ends: aborts stay aborts, orderly ends stay
// orderly, with and without shaping; datagram streams that fall idle; TLS targets that hang.
#include "tcp/forward.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "base/runtime.h"
#include "base/task.h"
#include "shape/shaper.h"
#include "support/fake_relay.h"
#include "support/local_service.h"
#include "support/mux_frames.h"
#include "support/own_runtime.h"
#include "support/settings_home.h"
#include "support/test_env.h"
#include "support/wine.h"
#include "tunnel/session.h"

namespace vardune::tcp {
namespace {

using namespace std::chrono_literals;
using namespace vardune::testing;
namespace fs = std::filesystem;

using TcpSocket = boost::asio::ip::tcp::socket;
constexpr auto kWait = 20s;

tunnel::SessionOptions fast_options() {
  tunnel::SessionOptions o;
  o.backoff_unit = 10ms;
  o.forward.connect_timeout = 2s;
  // A TLS handshake with a target gets far more than it takes even on a busy machine; the test
  // of a target that never answers sets a short limit of its own.
  o.forward.tls_timeout = kWait;
  o.forward.udp_idle = 300ms;
  return o;
}

// What the tunnel under test forwards to, and how.
struct TunnelSetup {
  bool tls = false;  // the target is spoken to over TLS
  spec::Shaping shaping;
  tunnel::SessionOptions options = fast_options();
};

// A session against `relay` forwarding to 127.0.0.1:`port`, running until destroyed.
class Tunnel {
 public:
  Tunnel(fake::FakeRelay& relay, std::uint16_t port, const TunnelSetup& setup = {})
      : home_(relay.url(), "tok"), session_(tunnel_session(spec(port, setup), setup.options), tunnel::TunnelEvent::Closed{}) {
    view_ = relay.wait_for_tunnel();
  }
  std::uint16_t visitor_port() const { return view_ ? view_->visitor_port : 0; }

 private:
  static spec::TunnelSpec spec(std::uint16_t port, const TunnelSetup& setup) {
    spec::TunnelSpec spec;
    spec.kind = "tcp";
    spec.target = spec::TargetAddr{"127.0.0.1", port, setup.tls};
    spec.shape = setup.shaping;
    return spec;
  }

  SettingsHome home_;
  OnItsOwnRuntime<tunnel::TunnelEvent> session_;
  std::optional<fake::TunnelView> view_;
};

fake::FakeRelayOptions relay_options() {
  fake::FakeRelayOptions o;
  o.token = "tok";
  return o;
}

spec::Shaping light_shaping() {
  spec::Shaping s;
  s.latency = 2ms;
  return s;
}

// The local service records how its connection ended.
struct Outcome {
  std::promise<boost::system::error_code> ended;
};

TEST(ForwardEndingsTest, AVisitorThatVanishesAbortsTheLocalConnection) {
  for (bool shaped : {false, true}) {
    fake::FakeRelay relay(relay_options());
    auto outcome = std::make_shared<Outcome>();
    TcpService local([outcome](TcpSocket socket) -> asio::awaitable<void> {
      // Keep sending until the connection goes, so the visitor vanishes mid-transfer.
      std::string block(16384, 'z');
      for (;;) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(block), kTuple);
        if (ec) {
          outcome->ended.set_value(ec);
          co_return;
        }
      }
    });
    Tunnel t(relay, local.port(), {.shaping = shaped ? light_shaping() : spec::Shaping{}});
    asio::io_context io;
    auto s = visitor(io, t.visitor_port());
    char buffer[1024];
    asio::read(s, asio::buffer(buffer));
    abort_socket(s);
    auto ended = outcome->ended.get_future();
    ASSERT_EQ(ended.wait_for(kWait), std::future_status::ready) << "shaped " << shaped;
    const auto ec = ended.get();
    EXPECT_TRUE(ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
        << "shaped " << shaped << ": " << ec.message();
  }
}

TEST(ForwardEndingsTest, ALocalAbortReachesTheVisitorAsAnAbort) {
  VARDUNE_SKIP_UNDER_WINE("a socket closed with SO_LINGER 0 ends with a clean end there, not a reset");
  // Without shaping and with it: a local read error is never turned into a clean end of data.
  for (bool shaped : {false, true}) {
    fake::FakeRelay relay(relay_options());
    TcpService local([](TcpSocket socket) -> asio::awaitable<void> {
      const std::string partial = "partial";
      co_await asio::async_write(socket, asio::buffer(partial), kTuple);
      abort_socket(socket);
    });
    Tunnel t(relay, local.port(), {.shaping = shaped ? light_shaping() : spec::Shaping{}});
    asio::io_context io;
    auto s = visitor(io, t.visitor_port());
    boost::system::error_code how;
    read_all(s, how);
    EXPECT_NE(how, asio::error::eof) << "shaped " << shaped;
    EXPECT_TRUE(relay.log().wait_for([](const fake::RelayLog::Events& events) {
      return std::any_of(events.begin(), events.end(), [](const fake::RelayEvent& e) {
        return e.kind == fake::RelayEvent::Kind::kFrameIn && e.frame_type == 6;
      });
    })) << "shaped " << shaped << ": RESET, not CLOSE";
    EXPECT_TRUE(relay.log().frames_in(3).empty()) << "shaped " << shaped;
  }
}

TEST(ForwardEndingsTest, OrderlyEndsStayOrderlyBothWays) {
  for (bool shaped : {false, true}) {
    fake::FakeRelay relay(relay_options());
    auto outcome = std::make_shared<Outcome>();
    TcpService local([outcome](TcpSocket socket) -> asio::awaitable<void> {
      boost::system::error_code how;
      std::string got;
      char buffer[256];
      for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
        got.append(buffer, n);
        if (ec) {
          how = ec;
          break;
        }
      }
      const std::string answer = "got " + got;
      co_await asio::async_write(socket, asio::buffer(answer), kTuple);
      socket.shutdown(TcpSocket::shutdown_send);
      outcome->ended.set_value(how);
    });
    Tunnel t(relay, local.port(), {.shaping = shaped ? light_shaping() : spec::Shaping{}});
    asio::io_context io;
    auto s = visitor(io, t.visitor_port());
    asio::write(s, asio::buffer(std::string("request")));
    s.shutdown(TcpSocket::shutdown_send);
    boost::system::error_code how;
    EXPECT_EQ(read_all(s, how), "got request") << "shaped " << shaped;
    EXPECT_EQ(how, asio::error::eof) << "shaped " << shaped;
    auto ended = outcome->ended.get_future();
    ASSERT_EQ(ended.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(ended.get(), asio::error::eof) << "shaped " << shaped;
  }
}

TEST(ForwardEndingsTest, AnIdleDatagramStreamEnds) {
  fake::FakeRelay relay(relay_options());
  UdpEcho echo;
  Tunnel t(relay, echo.port());
  asio::io_context io;
  // On a busy machine the stream may go idle before the echo is back, and the echo is then
  // dropped with it: the datagram goes again (on a new stream) until one comes back.
  udp::socket s = udp_client(io, 1s);
  std::size_t echoed = 0;
  for (const auto until = std::chrono::steady_clock::now() + kWait; echoed == 0 && std::chrono::steady_clock::now() < until;) {
    s.send_to(asio::buffer(std::string("hi")), {asio::ip::address_v4::loopback(), t.visitor_port()});
    char buffer[16];
    udp::endpoint from;
    boost::system::error_code timed_out;
    echoed = s.receive_from(asio::buffer(buffer), from, 0, timed_out);
  }
  EXPECT_EQ(echoed, 2u);
  // After the idle limit the client closes the stream, then releases it with RESET.
  EXPECT_TRUE(relay.log().wait_for([](const fake::RelayLog::Events& events) {
    int close_at = -1, reset_at = -1;
    for (int i = 0; i < static_cast<int>(events.size()); ++i) {
      if (events[i].kind != fake::RelayEvent::Kind::kFrameIn) continue;
      if (events[i].frame_type == 3) close_at = i;
      if (events[i].frame_type == 6) reset_at = i;
    }
    return close_at >= 0 && reset_at > close_at;
  }));
}

TEST(ForwardEndingsTest, ATlsTargetThatNeverAnswersIsReset) {
  fake::FakeRelay relay(relay_options());
  // Accepts TCP and then says nothing at all.
  TcpService mute([](TcpSocket socket) -> asio::awaitable<void> {
    char buffer[1024];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
      if (ec) co_return;
    }
  });
  auto options = fast_options();
  options.forward.tls_timeout = 300ms;
  Tunnel t(relay, mute.port(), {.tls = true, .options = options});
  asio::io_context io;
  auto s = visitor(io, t.visitor_port());
  boost::system::error_code how;
  read_all(s, how);
  EXPECT_NE(how, asio::error::eof);
  EXPECT_NE(how, asio::error::would_block) << "the handshake time-out resets the stream";
  EXPECT_EQ(relay.log().frames_in(6).size(), 1u);
}

// A visitor that goes while the TLS handshake with the target is under way takes the target's
// connection with it, without waiting for the handshake's own time limit, and with a reset.
TEST(ForwardEndingsTest, AVisitorThatGoesDuringTheTlsHandshakeEndsTheTargetConnection) {
  fake::FakeRelay relay(relay_options());
  auto accepted = std::make_shared<std::promise<void>>();
  auto outcome = std::make_shared<Outcome>();
  // Reads the client's hello and answers nothing.
  TcpService mute([accepted, outcome](TcpSocket socket) -> asio::awaitable<void> {
    accepted->set_value();
    char buffer[1024];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
      if (ec) {
        outcome->ended.set_value(ec);
        co_return;
      }
    }
  });
  auto options = fast_options();
  options.forward.tls_timeout = std::chrono::minutes(10);  // only the visitor can end it in time
  Tunnel t(relay, mute.port(), {.tls = true, .options = options});
  asio::io_context io;
  auto s = visitor(io, t.visitor_port());
  ASSERT_EQ(accepted->get_future().wait_for(kWait), std::future_status::ready);
  abort_socket(s);
  auto ended = outcome->ended.get_future();
  ASSERT_EQ(ended.wait_for(kWait), std::future_status::ready);
  if (skipped_under_wine("how the target sees the end (a socket closed with SO_LINGER 0 ends with a clean end "
                         "there, not a reset)")) {
    return;
  }
  EXPECT_EQ(ended.get(), asio::error::connection_reset) << "an abandoned handshake is no finished exchange";
}

// An https target's answer counts as whole only when TLS says so (close_notify); a target that
// just drops its TCP connection may have cut the answer short, and the visitor must see that.
TEST(ForwardEndingsTest, ATlsTargetEndsOrderlyOnlyWithCloseNotify) {
  struct Case {
    bool close_notify;
    const char* why;
  } cases[] = {
      {true, "TLS shutdown: an orderly end, CLOSE"},
      {false, "TCP closed without close_notify: a read error, RESET"},
  };
  for (const auto& c : cases) {
    fake::FakeRelay relay(relay_options());
    asio::ssl::context ssl(asio::ssl::context::tls_server);
    ASSERT_TRUE(fake::load_self_signed_cert(ssl));
    TcpService target([&ssl, close_notify = c.close_notify](TcpSocket socket) -> asio::awaitable<void> {
      asio::ssl::stream<TcpSocket> tls(std::move(socket), ssl);
      auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple);
      if (ec) co_return;
      const std::string partial = "partial answer";
      co_await asio::async_write(tls, asio::buffer(partial), kTuple);
      if (close_notify) {
        (void)co_await tls.async_shutdown(kTuple);
      } else {
        boost::system::error_code ignored;
        tls.next_layer().close(ignored);
      }
    });
    Tunnel t(relay, target.port(), {.tls = true});
    asio::io_context io;
    auto s = visitor(io, t.visitor_port());
    boost::system::error_code how;
    EXPECT_EQ(read_all(s, how), "partial answer") << c.why;
    const std::uint8_t want = c.close_notify ? 3 : 6;
    EXPECT_TRUE(relay.log().wait_for([want](const fake::RelayLog::Events& events) {
      return std::any_of(events.begin(), events.end(), [want](const fake::RelayEvent& e) {
        return e.kind == fake::RelayEvent::Kind::kFrameIn && e.frame_type == want;
      });
    })) << c.why;
    if (c.close_notify) {
      EXPECT_EQ(how, asio::error::eof) << c.why;
    } else {
      // The relay passes the RESET on by closing the visitor's socket with SO_LINGER 0.
      if (!testing::skipped_under_wine("how the visitor sees the RESET (a socket closed with SO_LINGER 0 ends "
                                       "with a clean end there, not a reset)")) {
        EXPECT_NE(how, asio::error::eof) << c.why;
      }
      EXPECT_TRUE(relay.log().frames_in(3).empty()) << c.why << ": never CLOSE";
    }
  }
}

// The idle deadline of a datagram stream starts again after a receive error from the target,
// as after a datagram. Shaping delays the datagram towards the target, so the error it provokes
// (nothing listens there) comes well after the last datagram.
TEST(ForwardEndingsTest, AReceiveErrorFromTheTargetKeepsADatagramStreamAlive) {
  VARDUNE_SKIP_UNDER_WINE("a datagram to a closed port brings no receive error there (no ICMP port unreachable)");
  fake::FakeRelay relay(relay_options());
  std::uint16_t closed_port = 0;
  {
    asio::io_context io;
    udp::socket probe(io, {asio::ip::address_v4::loopback(), 0});
    closed_port = probe.local_endpoint().port();
  }
  spec::Shaping shaping;
  shaping.latency = 400ms;
  auto options = fast_options();
  options.forward.udp_idle = 600ms;
  Tunnel t(relay, closed_port, {.shaping = shaping, .options = options});
  asio::io_context io;
  udp::socket s(io, {asio::ip::address_v4::loopback(), 0});
  const auto sent = std::chrono::steady_clock::now();
  s.send_to(asio::buffer(std::string("hi")), {asio::ip::address_v4::loopback(), t.visitor_port()});
  ASSERT_TRUE(relay.log().wait_for([](const fake::RelayLog::Events& events) {
    return std::any_of(events.begin(), events.end(), [](const fake::RelayEvent& e) {
      return e.kind == fake::RelayEvent::Kind::kFrameIn && e.frame_type == 3;
    });
  }));
  // The error came about 400 ms after the datagram: the stream lives on to about 1000 ms, not
  // 600 (a busy machine only makes it later).
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 900ms);
}

TEST(ForwardEndingsTest, ShapedTransferArrivesIntactAndInOrder) {
  fake::FakeRelay relay(relay_options());
  TcpService local([](TcpSocket socket) -> asio::awaitable<void> { co_await echo(socket); });
  spec::Shaping shaping;
  shaping.jitter = 3ms;
  shaping.loss = 0.3;  // held back, never lost
  Tunnel t(relay, local.port(), {.shaping = shaping});
  asio::io_context io;
  auto s = visitor(io, t.visitor_port());
  std::string sent(2 << 20, '\0');
  fill_pattern(sent, 0);
  std::thread writer([&] {
    asio::write(s, asio::buffer(sent));
    s.shutdown(TcpSocket::shutdown_send);
  });
  boost::system::error_code how;
  const auto got = read_all(s, how);
  writer.join();
  EXPECT_EQ(how, asio::error::eof);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

}  // namespace
}  // namespace vardune::tcp

namespace vardune::tcp {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// A bridge on its own, over a stream of a connection that the test drives by hand (frames in
// through dispatch, frames out read from the outgoing queue), and the local program's socket.
struct BridgeRig {
  /// `local_buffer`: the local program's receive buffer, and the bridge's send buffer unless
  /// `send_buffer` is given.
  explicit BridgeRig(bool shaped, int local_buffer = 0, int send_buffer = 0)
      : connection(mux::Mux::create(rt.executor(), out.first)) {
    mux::Stream stream = connection->register_stream(2);
    writer = stream.writer;
    boost::asio::ip::tcp::acceptor acceptor(rt.executor(), {boost::asio::ip::address_v4::loopback(), 0});
    program.open(boost::asio::ip::tcp::v4());
    // Small buffers on both ends of the local connection: a little data fills it.
    if (local_buffer > 0) program.set_option(asio::socket_base::receive_buffer_size(local_buffer));
    program.connect(acceptor.local_endpoint());
    set_socket_timeouts(program, kWait);
    TcpSocket local = acceptor.accept();
    if (const int ours = send_buffer > 0 ? send_buffer : local_buffer; ours > 0) {
      local.set_option(asio::socket_base::send_buffer_size(ours));
    }
    bridge = spawn(rt.executor(), bridge_tcp_stream(std::move(local), std::move(stream),
                                                    shaped ? light_shaping() : spec::Shaping{}));
  }

  /// Whether the bridge has ended, waiting for it up to kWait.
  bool ended() {
    return rt.block_on([](Task bridge) -> asio::awaitable<bool> {
      asio::steady_timer limit(co_await asio::this_coro::executor, kWait);
      auto raced = co_await (bridge.join() || limit.async_wait(asio::use_awaitable));
      co_return raced.index() == 0;
    }(bridge));
  }

  /// Types of the frames the client has queued for the relay so far, in order.
  std::vector<int> frames_out() {
    std::vector<int> types;
    while (auto message = out.second.try_recv()) {
      if (auto frame = mux::decode_frame(message->data)) types.push_back(frame->type);
    }
    return types;
  }

  void send_data(std::size_t bytes) {
    dispatch_frame(*connection, encode_frame(mux::FrameType::kData, 2, std::string(bytes, 'd')));
  }

  /// Sends `frames` DATA frames of 64 KiB as a relay that keeps the window does: past the first
  /// 1 MiB only as the client returns credit, which it does as the bridge takes the data.
  void send_within_window(std::size_t frames) {
    std::int64_t window = mux::kInitialWindow;
    for (std::size_t i = 0; i < frames; ++i) {
      while (window < static_cast<std::int64_t>(mux::kMaxDataChunk)) {
        auto message = out.second.recv_blocking_until(std::chrono::steady_clock::now() + kWait);
        ASSERT_TRUE(message) << "no credit after " << i << " frames";
        auto frame = mux::decode_frame(message->data);
        if (frame && frame->type == static_cast<int>(mux::FrameType::kWindow)) window += *mux::window_credit(frame->payload);
      }
      send_data(mux::kMaxDataChunk);
      window -= static_cast<std::int64_t>(mux::kMaxDataChunk);
    }
  }

  Runtime rt{2};
  std::pair<Sender<mux::Message>, Receiver<mux::Message>> out = channel<mux::Message>(256);
  std::shared_ptr<mux::Mux> connection;
  mux::StreamWriter writer{nullptr};  // a copy, to tell when the stream is reset
  asio::io_context io;
  TcpSocket program{io};
  Task bridge;
};

// The bridge over a stream of a connection that nothing reads: it must end by itself once the
// local side fails, even though nothing more will ever arrive on the stream.
TEST(BridgeTest, ALocalFailureEndsTheBridgeWithAReset) {
  VARDUNE_SKIP_UNDER_WINE("a socket closed with SO_LINGER 0 ends with a clean end there, not a reset");
  for (bool shaped : {false, true}) {
    BridgeRig rig(shaped);
    asio::write(rig.program, asio::buffer(std::string("last words")));
    abort_socket(rig.program);
    ASSERT_TRUE(rig.ended()) << "shaped " << shaped;

    const std::vector<int> frames = rig.frames_out();
    ASSERT_FALSE(frames.empty()) << "shaped " << shaped;
    EXPECT_EQ(frames.back(), 6) << "shaped " << shaped << ": ends with RESET, never CLOSE";
    EXPECT_EQ(std::count(frames.begin(), frames.end(), 3), 0) << "shaped " << shaped;
  }
}

// A bridge ended from outside before its data ended in order (its task aborted, as when the
// program stops) leaves the local program an aborted connection: a clean end would pass for a
// complete answer, an empty one when nothing had come yet.
TEST(BridgeTest, ABridgeEndedFromOutsideResetsTheLocalConnection) {
  VARDUNE_SKIP_UNDER_WINE("a socket closed with SO_LINGER 0 ends with a clean end there, not a reset");
  for (const std::size_t sent : {std::size_t{0}, std::size_t{1000}}) {
    for (bool shaped : {false, true}) {
      BridgeRig rig(shaped);
      std::string got;
      if (sent > 0) {
        rig.send_data(sent);
        got.resize(sent);
        asio::read(rig.program, asio::buffer(got));
      }
      rig.bridge.abort();
      ASSERT_TRUE(rig.ended()) << "shaped " << shaped;
      boost::system::error_code how;
      EXPECT_EQ(read_all(rig.program, how), "") << sent << " bytes sent, shaped " << shaped;
      EXPECT_EQ(how, asio::error::connection_reset) << sent << " bytes sent, shaped " << shaped << ": " << how.message();
    }
  }
}

// Once the relay's CLOSE has been passed on, the local program has the whole answer however
// slowly it reads: closing the connection afterwards must not throw away what still waits in the
// bridge's socket buffer, as a reset would.
TEST(BridgeTest, AnAnswerEndedInOrderReachesASlowReaderWhole) {
  constexpr std::size_t kAnswer = 48 * 1024;  // far more than the program's small receive buffer
  for (bool shaped : {false, true}) {
    BridgeRig rig(shaped, 4096, 512 * 1024);
    asio::write(rig.program, asio::buffer(std::string("request")));
    rig.program.shutdown(TcpSocket::shutdown_send);
    rig.send_data(kAnswer);
    dispatch_frame(*rig.connection, encode_frame(mux::FrameType::kClose, 2));
    ASSERT_TRUE(rig.ended()) << "shaped " << shaped;
    boost::system::error_code how;
    EXPECT_EQ(read_all(rig.program, how), std::string(kAnswer, 'd')) << "shaped " << shaped;
    EXPECT_EQ(how, asio::error::eof) << "shaped " << shaped << ": " << how.message();
  }
}

// A local program that has stopped reading leaves the bridge waiting to write what the relay
// sent. However the stream then ends without an orderly close, the local connection is closed
// with a reset at once, not when the program reads again (it may never).
TEST(BridgeTest, AStreamAbortedWhileTheLocalWriteWaitsResetsTheLocalConnection) {
  const struct Case {
    const char* why;
    std::function<void(BridgeRig&)> abort;
  } cases[] = {
      {"the relay resets the stream",
       [](BridgeRig& rig) { dispatch_frame(*rig.connection, encode_frame(mux::FrameType::kReset, 2)); }},
      {"the relay connection ends", [](BridgeRig& rig) { rig.connection->shutdown(); }},
      {"the relay sends past the window (the client resets the stream itself)",
       [](BridgeRig& rig) {
         for (int i = 0; i < 64 && !rig.writer.is_reset(); ++i) rig.send_data(mux::kMaxDataChunk);
         ASSERT_TRUE(rig.writer.is_reset());
       }},
  };
  for (const auto& c : cases) {
    for (bool shaped : {false, true}) {
      BridgeRig rig(shaped, 4096);
      // More than the local connection holds: the whole window and, shaped, as much again as
      // the shaping queue holds, so that the bridge is stuck with frames still waiting for it.
      const std::size_t window_frames = mux::kInitialWindow / mux::kMaxDataChunk;
      rig.send_within_window(window_frames + (shaped ? shape::kQueueCapacity : 0));
      c.abort(rig);
      const bool ended = rig.ended();
      EXPECT_TRUE(ended) << c.why << ", shaped " << shaped;
      if (!ended) continue;
      if (testing::skipped_under_wine("how the local program sees the end (a socket closed with SO_LINGER 0 ends "
                                      "with a clean end there, not a reset)")) {
        continue;
      }
      boost::system::error_code how;
      read_all(rig.program, how);
      EXPECT_EQ(how, asio::error::connection_reset) << c.why << ", shaped " << shaped << ": " << how.message();
    }
  }
}

}  // namespace
}  // namespace vardune::tcp

// Joined shares end to end: a real owner session and a real joiner on one fake relay, with local
// TCP and UDP clients on the joiner's port reaching the owner's target; connection losses,
// re-joins, the port-in-use paths and the ways a run ends.
#include "connect/session.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "base/runtime.h"
#include "base/task.h"
#include "support/fake_relay.h"
#include "support/local_service.h"
#include "support/own_runtime.h"
#include "support/relay_frames.h"
#include "support/settings_home.h"
#include "support/test_env.h"
#include "support/wine.h"
#include "tunnel/session.h"

namespace vardune::connect {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace vardune::testing;
using asio::ip::tcp;
using asio::ip::udp;

constexpr auto kWait = 20s;
// The joiner's UDP port is reached on IPv4 loopback, so udp_round_trip sends to 127.0.0.1.
const auto kLoopback = asio::ip::address_v4::loopback();

// Renders an event with its operator<< for failure messages; also handed to no_more_events as its
// formatter.
std::string describe(const ConnectEvent& e) {
  std::ostringstream out;
  out << e;
  return out.str();
}

/// The owner's side: a tcp tunnel whose target answers HTTP, or echoes, on TCP and UDP.
class Owner {
 public:
  // Members start in declaration order: service_ first, so its port is known when udp_ binds the
  // same port number and when session_ builds the tunnel spec pointing at it.
  Owner(fake::FakeRelay& relay, TcpService::Handler handler)
      : service_(std::move(handler)),
        udp_(service_.port(), "echo:"),
        session_(tunnel_session(spec(service_.port()), options()), tunnel::TunnelEvent::Closed{}) {
    // Blocks until the relay reports the owner's tunnel; the share code comes from that view, so
    // an owner that never came online gives an empty code and a link without one.
    tunnel_ = relay.wait_for_tunnel();
    EXPECT_TRUE(tunnel_) << "the owner did not come online";
  }
  void stop() { session_.stop(); }
  std::uint16_t target_port() const { return service_.port(); }
  std::string share_code() const { return tunnel_ ? tunnel_->share_code : ""; }

 private:
  static spec::TunnelSpec spec(std::uint16_t port) {
    spec::TunnelSpec spec;
    // The target is the local service on IPv4 loopback.
    spec.target = spec::TargetAddr{"127.0.0.1", port, false};
    spec.kind = "tcp";
    return spec;
  }
  static tunnel::SessionOptions options() {
    tunnel::SessionOptions options;
    // A 10 ms backoff unit keeps the owner's reconnects after drop_connections short.
    options.backoff_unit = 10ms;
    options.goodbye_timeout = 1s;
    return options;
  }

  TcpService service_;
  UdpEcho udp_;
  OnItsOwnRuntime<tunnel::TunnelEvent> session_;
  std::optional<fake::TunnelView> tunnel_;
};

// A short backoff unit and goodbye timeout keep reconnect and stop tests fast; the tests still
// expect retry_secs of 1, 2, 4 and so on in the events.
ConnectTimings fast_timings() {
  ConnectTimings t;
  t.backoff_unit = 10ms;
  t.goodbye_timeout = 2s;
  return t;
}

/// One joined share on its own runtime: its events and its result.
class Joiner : public OnItsOwnRuntime<ConnectEvent> {
 public:
  // run_connect runs on the Joiner's own runtime; the options are moved into the capture and the
  // timings copied, so the caller's objects need not outlive it.
  explicit Joiner(ConnectOptions options, ConnectTimings timings = fast_timings())
      : OnItsOwnRuntime(
            [options = std::move(options), timings](UnboundedSender<ConnectEvent> tx,
                                                    signals::StopSignal stop) -> asio::awaitable<Status> {
              co_return co_await run_connect(options, std::move(tx), std::move(stop), timings);
            },
            ConnectEvent{ConnectEvent::Stopped{}}) {}

  /// Connecting, then Forwarding; the port bound.
  std::uint16_t forwarding() {
    const auto first = next();
    EXPECT_TRUE(first.is<ConnectEvent::Connecting>()) << describe(first);
    const auto second = next();
    EXPECT_TRUE(second.is<ConnectEvent::Forwarding>()) << describe(second);
    // A port of 0 stands for "no Forwarding event", which callers catch with ASSERT_NE or a failed
    // connection.
    return second.is<ConnectEvent::Forwarding>() ? second.get<ConnectEvent::Forwarding>()->port : 0;
  }
  /// True when the channel ended with nothing left in it.
  bool no_more_events() { return OnItsOwnRuntime::no_more_events(describe); }
};

// The link is the relay URL plus /@vardune/connect/ and the owner's code. Port 0 is the default
// here; std::nullopt leaves the local port to the one the "joined" reply names, as the port-in-use
// tests rely on.
ConnectOptions options_for(const fake::FakeRelay& relay, const Owner& owner, std::optional<std::uint16_t> port = 0) {
  ConnectOptions o;
  o.link = relay.url() + "/@vardune/connect/" + owner.share_code();
  o.port = port;
  return o;
}

/// Sends `text` from `socket` to the joiner's port and waits for one answer.
std::string udp_round_trip(udp::socket& socket, std::uint16_t port, const std::string& text) {
  socket.send_to(asio::buffer(text), udp::endpoint(kLoopback, port));
  char buffer[2048];
  udp::endpoint from;
  // Blocks until a datagram arrives; its sender is not checked.
  const auto n = socket.receive_from(asio::buffer(buffer), from);
  return std::string(buffer, n);
}

/// Frames of one type that the joiner sent (on the links where a "join" came in).
std::size_t joiner_frames(const fake::RelayLog::Events& events, std::uint8_t type) {
  // First pass: links on which a join text arrived belong to the joiner. Second pass: count frames
  // of `type` that came in on those links, so the owner's frames do not count. In the tests below
  // type 1 counts opened streams and type 3 closes.
  std::set<int> joiner_links;
  for (const auto& e : events) {
    if (e.kind == fake::RelayEvent::Kind::kTextIn && e.text.find(R"("type":"join")") != std::string::npos) {
      joiner_links.insert(e.link);
    }
  }
  std::size_t n = 0;
  for (const auto& e : events) {
    if (e.kind == fake::RelayEvent::Kind::kFrameIn && e.frame_type == type && joiner_links.count(e.link)) ++n;
  }
  return n;
}
// Counts over the log as it stands now, without waiting.
std::size_t joiner_frames(fake::FakeRelay& relay, std::uint8_t type) { return joiner_frames(relay.log().events(), type); }

TEST(ConnectSessionTest, TcpClientsReachTheOwnersTarget) {
  fake::FakeRelay relay;
  SettingsHome home(relay.url(), "tok");  // the owner's server and token
  Owner owner(relay, http_hello);
  Joiner joiner(options_for(relay, owner));
  const std::uint16_t port = joiner.forwarding();
  ASSERT_NE(port, 0);

  const std::string answer = http_get(port, "/via-joiner");
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("hello from /via-joiner"), std::string::npos) << answer;

  // The joiner's hello and join, verbatim.
  const auto hellos = relay.log().texts_in("hello");
  // The owner sends a hello too, so the joiner's is searched among all of them; the join must be
  // the only one, meaning no re-join happened.
  EXPECT_NE(std::find(hellos.begin(), hellos.end(),
                      R"({"client":"vardune-cli/0.3.5","role":"joiner","type":"hello","version":1})"),
            hellos.end());
  EXPECT_EQ(relay.log().texts_in("join"),
            std::vector<std::string>{R"({"code":")" + owner.share_code() + R"(","type":"join"})"});
}

TEST(ConnectSessionTest, BulkEchoIsByteIdentical) {
  fake::FakeRelayOptions relay_options;
  // Keeps the 50 MiB of data frames out of the relay log.
  relay_options.log_data_frames = false;
  fake::FakeRelay relay(relay_options);
  SettingsHome home(relay.url(), "tok");  // the owner's server and token
  Owner owner(relay, [](tcp::socket s) -> asio::awaitable<void> { co_await echo(s); });
  Joiner joiner(options_for(relay, owner));
  const std::uint16_t port = joiner.forwarding();

  // 50 << 20 is 52,428,800 bytes, exactly 800 blocks of 65536, so the last block is whole.
  constexpr std::uint64_t kTotal = 50ull << 20;
  asio::io_context io;
  tcp::socket client = visitor(io, port);
  // Writing on its own thread lets reading proceed at once; one thread writing all 50 MiB first
  // would stall once the echo's path filled up with unread data.
  std::thread writer([&client] {
    std::string block(65536, '\0');
    for (std::uint64_t off = 0; off < kTotal; off += block.size()) {
      // Each block's bytes follow from its offset, which is what Checksum::of_pattern(kTotal)
      // computes over.
      fill_pattern(block, off);
      asio::write(client, asio::buffer(block));
    }
    // Half-closing the send side lets the echo finish, so the reader ends on eof instead of
    // waiting.
    client.shutdown(tcp::socket::shutdown_send);
  });
  Checksum got;
  std::uint64_t received = 0;
  char buffer[65536];
  boost::system::error_code how;
  for (;;) {
    // read_some returns 0 bytes along with an error, so adding n before the check adds no extra
    // data.
    const auto n = client.read_some(asio::buffer(buffer), how);
    got.add(buffer, n);
    received += n;
    if (how) break;
  }
  writer.join();
  EXPECT_EQ(how, asio::error::eof) << how.message();
  EXPECT_EQ(received, kTotal);
  EXPECT_TRUE(got == Checksum::of_pattern(kTotal)) << "the echo differs from what was sent";
}

TEST(ConnectSessionTest, EachUdpPeerIsOneFlow) {
  fake::FakeRelay relay;
  SettingsHome home(relay.url(), "tok");  // the owner's server and token
  Owner owner(relay, http_hello);
  Joiner joiner(options_for(relay, owner));
  const std::uint16_t port = joiner.forwarding();

  asio::io_context io;
  // Each socket is a separate peer to the joiner, hence its own flow.
  udp::socket a = udp_client(io);
  udp::socket b = udp_client(io);
  EXPECT_EQ(udp_round_trip(a, port, "a1"), "echo:a1");
  EXPECT_EQ(udp_round_trip(b, port, "b1"), "echo:b1");
  EXPECT_EQ(udp_round_trip(a, port, "a2"), "echo:a2");
  EXPECT_EQ(joiner_frames(relay, 1), 2u) << "two peers, two streams; a peer's second datagram uses its own";
}

TEST(ConnectSessionTest, IdleFlowIsClosedAndTheNextDatagramOpensAnother) {
  fake::FakeRelay relay;
  SettingsHome home(relay.url(), "tok");  // the owner's server and token
  Owner owner(relay, http_hello);
  ConnectTimings timings = fast_timings();
  // Each round trip has to come back before its flow goes idle, which on a busy machine can
  // take a good part of a second: the limit is well above that.
  timings.flows.sweep_period = 50ms;
  timings.flows.idle_limit = 2s;
  Joiner joiner(options_for(relay, owner), timings);
  const std::uint16_t port = joiner.forwarding();

  asio::io_context io;
  udp::socket a = udp_client(io);
  EXPECT_EQ(udp_round_trip(a, port, "first"), "echo:first");
  // Waits for the joiner's first CLOSE (frame type 3), which comes once the flow has been idle
  // past the 2 s limit.
  ASSERT_TRUE(relay.log().wait_for([](const auto& events) { return joiner_frames(events, 3) == 1; }))
      << "the idle flow is closed with CLOSE";
  EXPECT_EQ(udp_round_trip(a, port, "second"), "echo:second");
  // Type 1 frames count opens: one for the first flow, one for the flow that replaced it.
  EXPECT_EQ(joiner_frames(relay, 1), 2u) << "a new flow for the next datagram";
}

TEST(ConnectSessionTest, TakenPortWithoutResolverEndsTheRunWithPortInUse) {
  fake::FakeRelay relay;
  SettingsHome home(relay.url(), "tok");  // the owner's server and token
  Owner owner(relay, http_hello);
  // Without --port the local port is the one "joined" names: the owner's target, taken here.
  Joiner joiner(options_for(relay, owner, std::nullopt));
  // Only Connecting comes out: the run ends without Forwarding because the port could not be
  // bound.
  EXPECT_TRUE(joiner.next().is<ConnectEvent::Connecting>());
  const Status result = joiner.result();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(),
            "Port " + std::to_string(owner.target_port()) + " is already in use on 127.0.0.1");
  // The result's error carries the record itself, so from recovers port and bind.
  EXPECT_EQ(PortInUse::from(result.error()), (PortInUse{owner.target_port(), "127.0.0.1"}));
  EXPECT_TRUE(joiner.no_more_events());
  // Even a failed run sends bye to the relay before it ends.
  EXPECT_TRUE(relay.log().wait_for_text("bye")) << "the joiner says goodbye";
}

TEST(ConnectSessionTest, TakenPortAsksTheResolverForAnother) {
  fake::FakeRelay relay;
  SettingsHome home(relay.url(), "tok");  // the owner's server and token
  Owner owner(relay, http_hello);
  ConnectOptions options = options_for(relay, owner, std::nullopt);
  // Shared so the test can read what the callback recorded, however the options are copied onto
  // the runtime.
  auto asked = std::make_shared<std::vector<std::uint16_t>>();
  options.port_in_use = [asked](std::uint16_t failed) -> Result<std::uint16_t> {
    asked->push_back(failed);
    // The resolver answers 0, and the test expects a working port other than the taken one.
    return 0;
  };
  Joiner joiner(std::move(options));
  const std::uint16_t port = joiner.forwarding();
  // Called exactly once, with the port that failed.
  EXPECT_EQ(*asked, std::vector<std::uint16_t>{owner.target_port()});
  EXPECT_NE(port, owner.target_port());
  EXPECT_NE(http_get(port, "/x").find("hello from /x"), std::string::npos);
}

TEST(ConnectSessionTest, LostRelayConnectionIsJoinedAgain) {
  fake::FakeRelay relay;
  SettingsHome home(relay.url(), "tok");  // the owner's server and token
  Owner owner(relay, http_hello);
  Joiner joiner(options_for(relay, owner));
  const std::uint16_t port = joiner.forwarding();

  relay.set_handshake_status(503);  // the first attempts after the loss fail
  relay.drop_connections();
  // The first Reconnecting carries no error and a one-second wait; the next, after a refused
  // handshake, carries the error and twice the wait.
  EXPECT_EQ(joiner.next(), (ConnectEvent{ConnectEvent::Reconnecting{std::nullopt, 1}}));
  const auto failed = joiner.next();
  ASSERT_TRUE(failed.is<ConnectEvent::Reconnecting>()) << describe(failed);
  EXPECT_TRUE(failed.get<ConnectEvent::Reconnecting>()->error.has_value());
  EXPECT_EQ(failed.get<ConnectEvent::Reconnecting>()->retry_secs, 2u) << "the wait doubles";

  {
    // No relay connection: a local client is accepted and reset at once, never ended as if
    // its answer were complete and empty.
    asio::io_context io;
    tcp::socket s = visitor(io, port);
    boost::system::error_code how;
    EXPECT_EQ(read_all(s, how), "");
    if (!skipped_under_wine("how the client sees the end (a socket closed with SO_LINGER 0 ends with a clean end "
                            "there, not a reset)")) {
      EXPECT_EQ(how, asio::error::connection_reset) << how.message();
    }
  }

  // Clearing the forced status lets a later handshake succeed; until then more Reconnecting events
  // may come, each waiting at most 30 s.
  relay.set_handshake_status(0);
  for (;;) {
    const auto e = joiner.next();
    if (e.is<ConnectEvent::Reconnected>()) break;
    ASSERT_TRUE(e.is<ConnectEvent::Reconnecting>()) << describe(e);
    EXPECT_LE(e.get<ConnectEvent::Reconnecting>()->retry_secs, 30u);
  }
  // drop_connections cut the owner's link too, so the owner must be back before a request can
  // reach the target.
  ASSERT_TRUE(relay.wait_for_tunnel()) << "the owner is back";
  EXPECT_NE(http_get(port, "/again").find("hello from /again"), std::string::npos) << "the same local port";
}

TEST(ConnectSessionTest, RejoinAnsweredNotFoundEndsTheRun) {
  fake::FakeRelay relay;
  SettingsHome home(relay.url(), "tok");  // the owner's server and token
  Owner owner(relay, http_hello);
  Joiner joiner(options_for(relay, owner));
  joiner.forwarding();

  // One not_found refusal is enough: unlike invalid_code, the run ends at the first refused
  // re-join, after a single Reconnecting.
  relay.refuse_joins(1, "not_found", "No such share");
  relay.drop_connections();
  EXPECT_EQ(joiner.next(), (ConnectEvent{ConnectEvent::Reconnecting{std::nullopt, 1}}));
  const Status result = joiner.result();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "No such share (not_found)");
  EXPECT_TRUE(joiner.no_more_events());
}

TEST(ConnectSessionTest, StopSaysByeAndEndsWithStopped) {
  fake::FakeRelay relay;
  SettingsHome home(relay.url(), "tok");  // the owner's server and token
  Owner owner(relay, http_hello);
  Joiner joiner(options_for(relay, owner));
  joiner.forwarding();
  joiner.stop();
  EXPECT_TRUE(joiner.next().is<ConnectEvent::Stopped>());
  EXPECT_TRUE(joiner.result().ok());
  EXPECT_TRUE(joiner.no_more_events());
  // The bye carries no reason.
  EXPECT_EQ(relay.log().wait_for_text("bye"), R"({"type":"bye"})");
}

TEST(ConnectSessionTest, ServerStreamsAreResetAndOtherMessagesIgnored) {
  fake::FakeRelay relay;
  SettingsHome home(relay.url(), "tok");  // the owner's server and token
  Owner owner(relay, http_hello);
  Joiner joiner(options_for(relay, owner));
  const std::uint16_t port = joiner.forwarding();
  // The joiner's link is the last one on which a join text arrived.
  int link = 0;
  for (const auto& e : relay.log().events()) {
    if (e.kind == fake::RelayEvent::Kind::kTextIn && e.text.find(R"("type":"join")") != std::string::npos) link = e.link;
  }
  ASSERT_NE(link, 0);

  // false sends the encoded OPEN as a frame, while the JSON texts below go with true; stream 1000
  // is opened from the relay's side.
  ASSERT_TRUE(relay.send_raw(link, false, fake::encode_frame(fake::FrameType::kOpen, 1000, fake::encode_open({"tcp", "x"}))));
  EXPECT_TRUE(relay.log().wait_for([](const auto& events) {
    for (const auto& e : events) {
      // Frame type 6 on stream 1000 is the joiner's RESET for that stream.
      if (e.kind == fake::RelayEvent::Kind::kFrameIn && e.frame_type == 6 && e.stream == 1000) return true;
    }
    return false;
  })) << "a joiner serves no streams: RESET at once";
  // An error message and a second joined, here naming port 1, must change nothing: the port keeps
  // forwarding and no event comes before Stopped.
  ASSERT_TRUE(relay.send_raw(link, true, R"({"type":"error","message":"x","code":"y"})"));
  ASSERT_TRUE(relay.send_raw(link, true, R"({"type":"joined","port":1})"));
  EXPECT_NE(http_get(port, "/still").find("hello from /still"), std::string::npos);
  joiner.stop();
  EXPECT_TRUE(joiner.next().is<ConnectEvent::Stopped>()) << "nothing was reported for the ignored messages";
}

TEST(ConnectSessionTest, SeventhInvalidCodeAfterALossEndsTheRun) {
  fake::FakeRelay relay;
  SettingsHome home(relay.url(), "tok");  // the owner's server and token
  Owner owner(relay, http_hello);
  Joiner joiner(options_for(relay, owner));
  joiner.forwarding();

  // Seven refusals: the loss gives Reconnecting without error; six refused re-joins give
  // Reconnecting with the error and waits doubling from 2 up to a cap of 30; the seventh ends the
  // run.
  relay.refuse_joins(7, "invalid_code", "Bad code");
  relay.drop_connections();
  EXPECT_EQ(joiner.next(), (ConnectEvent{ConnectEvent::Reconnecting{std::nullopt, 1}}));
  for (const std::uint64_t wait : {2, 4, 8, 16, 30, 30}) {
    EXPECT_EQ(joiner.next(), (ConnectEvent{ConnectEvent::Reconnecting{"Bad code (invalid_code)", wait}}));
  }
  const Status result = joiner.result();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "Bad code (invalid_code)");
  EXPECT_TRUE(joiner.no_more_events());
}

TEST(ConnectSessionTest, OwnerClosingTheShareDisconnects) {
  fake::FakeRelay relay;
  SettingsHome home(relay.url(), "tok");  // the owner's server and token
  Owner owner(relay, http_hello);
  Joiner joiner(options_for(relay, owner));
  joiner.forwarding();
  owner.stop();
  // The owner's goodbye reason reaches the joiner as Disconnected, and the run still counts as a
  // success.
  EXPECT_EQ(joiner.next(), (ConnectEvent{ConnectEvent::Disconnected{"the owner closed the share"}}));
  EXPECT_TRUE(joiner.result().ok());
}

TEST(ConnectSessionTest, FirstJoinFailureEndsTheRunAfterConnecting) {
  fake::FakeRelay relay;
  SettingsHome home(relay.url(), "tok");  // the owner's server and token
  Owner owner(relay, http_hello);
  // Set before the joiner starts, so its very first join is refused; a first-join refusal is not
  // retried.
  relay.refuse_joins(1, "invalid_code", "Bad code");
  Joiner joiner(options_for(relay, owner));
  EXPECT_TRUE(joiner.next().is<ConnectEvent::Connecting>());
  const Status result = joiner.result();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "Bad code (invalid_code)");
  EXPECT_TRUE(joiner.no_more_events());
}

TEST(ConnectSessionTest, StopDuringTheFirstJoinEndsQuietly) {
  fake::FakeRelay relay;
  SettingsHome home(relay.url(), "tok");  // the owner's server and token
  Owner owner(relay, http_hello);
  relay.set_silent(true);  // the join never completes
  Joiner joiner(options_for(relay, owner));
  EXPECT_TRUE(joiner.next().is<ConnectEvent::Connecting>());
  // Stopped during the first join: the run ends ok without a Stopped event, unlike a stop after
  // Forwarding.
  joiner.stop();
  EXPECT_TRUE(joiner.result().ok());
  EXPECT_TRUE(joiner.no_more_events());
  relay.set_silent(false);
}

// The stop may come while a lost joiner is joining again: the run ends at once and quietly.
TEST(ConnectSessionTest, StopDuringTheRejoinEndsQuietly) {
  fake::FakeRelay relay;
  SettingsHome home(relay.url(), "tok");  // the owner's server and token
  Owner owner(relay, http_hello);
  Joiner joiner(options_for(relay, owner));
  joiner.forwarding();
  relay.set_silent(true);  // the re-join is accepted and left unanswered
  relay.drop_connections();
  EXPECT_EQ(joiner.next(), (ConnectEvent{ConnectEvent::Reconnecting{std::nullopt, 1}}));
  ASSERT_TRUE(relay.log().wait_for([](const fake::RelayLog::Events& events) {
    return std::count_if(events.begin(), events.end(), [](const fake::RelayEvent& e) {
             return e.kind == fake::RelayEvent::Kind::kAccepted;
           }) >= 4;  // owner and joiner, each twice
  })) << "the re-join never started";
  joiner.stop();
  // Here a Stopped event does come, and no bye reaches the relay.
  EXPECT_TRUE(joiner.next().is<ConnectEvent::Stopped>());
  EXPECT_TRUE(joiner.result().ok());
  EXPECT_TRUE(joiner.no_more_events());
  EXPECT_TRUE(relay.log().texts_in("bye").empty());
  relay.set_silent(false);
}

}  // namespace
}  // namespace vardune::connect

// Whole tunnels against the fake relay: registration texts, requests through the relay,
// bulk transfers, datagrams, TLS targets, connection losses and the ways a session ends.
#include "tunnel/session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "base/runtime.h"
#include "base/task.h"
#include "support/closed_port.h"
#include "support/fake_relay.h"
#include "support/local_service.h"
#include "support/own_runtime.h"
#include "support/settings_home.h"
#include "support/test_env.h"
#include "support/wine.h"

namespace vardune::tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vardune::testing;

using TcpSocket = boost::asio::ip::tcp::socket;
// The longest the test that runs without an event receiver waits for the session's result before
// it fails.
constexpr auto kWait = 20s;

// Names an event by the index of the alternative its variant holds, for failure messages; the
// array must list the eleven names in the same order as the alternatives of TunnelEvent's variant.
std::string event_name(const TunnelEvent& e) {
  static const char* names[] = {"Connecting", "Online",       "Reconnected",     "Replaced", "Request", "Connection",
                                "Access",     "Reconnecting", "UpdateAvailable", "Closed",   "Ended"};
  return names[e.value.index()];
}

// Shortens every wait the session makes so losses, dead targets and goodbyes finish quickly. The
// reported retry counts stay 1, 2, 4 and so on, while each unit lasts only 10ms; a test that needs
// a long wait sets its own unit.
SessionOptions fast_options() {
  SessionOptions o;
  o.backoff_unit = 10ms;
  o.goodbye_timeout = 2s;
  o.forward.connect_timeout = 2s;
  o.forward.tls_timeout = 2s;
  o.forward.udp_idle = 2s;
  return o;
}

spec::TunnelSpec spec_for(std::uint16_t port, std::string kind = "http") {
  spec::TunnelSpec spec;
  spec.target = spec::TargetAddr{"127.0.0.1", port, false};
  spec.kind = std::move(kind);
  return spec;
}

// One running session on its own runtime: its events and its result.
class Running : public testing::OnItsOwnRuntime<TunnelEvent> {
 public:
  // Each Running starts its own session, with the fast options unless a test passes others.
  Running(spec::TunnelSpec spec, SessionOptions options = fast_options())
      : OnItsOwnRuntime(testing::tunnel_session(std::move(spec), options), TunnelEvent::Closed{}) {}

  /// The next event that is not a Request or Connection report.
  TunnelEvent next_state() {
    // Request and Connection reports come once per visitor and can interleave with state changes
    // in any number, so they are skipped until a state event arrives.
    for (;;) {
      auto e = next();
      if (!e.get<TunnelEvent::Request>() && !e.get<TunnelEvent::Connection>()) return e;
    }
  }
  // A session's first two events must be Connecting and then Online. A mismatch is recorded but
  // does not stop the test, and an empty TunnelInfo is returned so that later checks fail instead
  // of reading a missing event.
  TunnelInfo online() {
    auto first = next();
    EXPECT_TRUE(first.get<TunnelEvent::Connecting>()) << event_name(first);
    auto second = next();
    EXPECT_TRUE(second.get<TunnelEvent::Online>()) << event_name(second);
    return second.get<TunnelEvent::Online>() ? second.get<TunnelEvent::Online>()->info : TunnelInfo{};
  }
  /// True when the event channel ended with nothing left in it.
  bool no_more_events() { return OnItsOwnRuntime::no_more_events(event_name); }
};

// The fake relay accepts the token "tok". The bulk tests turn data-frame logging off, and the
// tests that look for frames in the log keep it on.
fake::FakeRelayOptions relay_options(bool log_data = true) {
  fake::FakeRelayOptions o;
  o.token = "tok";
  o.log_data_frames = log_data;
  return o;
}

// One HTTP request through the relay. Then a stop ends the session cleanly, and bye goes out
// before the websocket closes.
TEST(TunnelSessionTest, HttpRequestThroughTheRelayThenStop) {
  fake::FakeRelay relay(relay_options());
  SettingsHome device(relay.url(), "tok");
  TcpService http(http_hello);
  Running session(spec_for(http.port()));
  const auto info = session.online();
  auto tunnel = relay.wait_for_tunnel();
  ASSERT_TRUE(tunnel);
  // The Online event and the relay's own view must agree on the tunnel's id and share code.
  EXPECT_EQ(info.id, tunnel->id);
  EXPECT_EQ(info.share_code, tunnel->share_code);

  // Compared byte for byte, so key order matters: keys come sorted, and unset fields are written
  // as null rather than left out.
  EXPECT_EQ(relay.log().texts_in("hello"),
            std::vector<std::string>{
                R"({"client":"vardune-cli/0.3.5","role":"owner","token":"tok","type":"hello","version":1})"});
  EXPECT_EQ(tunnel->register_text,
            R"({"keepHost":false,"mode":"http","name":null,"resume":null,"share":null,"target":"127.0.0.1:)" +
                std::to_string(http.port()) + R"(","type":"register"})");

  // The visitor port is where the relay accepts visitors; the request is forwarded through the
  // session to http_hello.
  const auto answer = http_get(tunnel->visitor_port, "/index.html");
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("hello from /index.html"), std::string::npos) << answer;

  // Read with next, not next_state, because the event looked for is the Request report.
  auto request = session.next();
  ASSERT_TRUE(request.get<TunnelEvent::Request>()) << event_name(request);
  EXPECT_EQ(request.get<TunnelEvent::Request>()->log.path, "/index.html");
  EXPECT_EQ(request.get<TunnelEvent::Request>()->log.status, 200);

  // After a stop, the next state event must be Closed, the result ok and the channel empty.
  session.stop();
  EXPECT_TRUE(session.next_state().get<TunnelEvent::Closed>());
  EXPECT_TRUE(session.result().ok());
  EXPECT_TRUE(session.no_more_events());
  // "bye" goes out before the websocket closes.
  ASSERT_TRUE(relay.log().wait_for_closed(1));
  const auto events = relay.log().events();
  // bye_at keeps the last bye text that came in and closed_at the first close; the bye must exist
  // and come before that close.
  int bye_at = -1, closed_at = -1;
  for (int i = 0; i < static_cast<int>(events.size()); ++i) {
    if (events[i].kind == fake::RelayEvent::Kind::kTextIn && events[i].text == R"({"type":"bye"})") bye_at = i;
    if (events[i].kind == fake::RelayEvent::Kind::kClosed && closed_at < 0) closed_at = i;
  }
  EXPECT_GE(bye_at, 0);
  EXPECT_LT(bye_at, closed_at);
}

TEST(TunnelSessionTest, RegisterTextsAsTheRelayReceivesThem) {
  struct Case {
    std::function<void(spec::TunnelSpec&)> change;
    // The expected texts use PORT wherever the target port appears.
    std::string expected;  // with PORT for the target port
    const char* why;
  };
  const Case cases[] = {
      {[](spec::TunnelSpec& s) {
         s.name = "shop";
         s.http_mode = "path";
       },
       R"({"httpMode":"path","keepHost":false,"mode":"http","name":"shop","resume":null,"share":null,"target":"127.0.0.1:PORT","type":"register"})",
       "name and mode"},
      {[](spec::TunnelSpec& s) {
         s.access.rules = {{"10.0.0.0/8"}, {"DE"}, {"1.2.3.4"}, {"RU"}, {"tor"}};
         s.access.password = "secret";
       },
       R"({"keepHost":false,"mode":"http","name":null,"policy":{"allow":{"countries":["DE"],"ips":["10.0.0.0/8"]},"auth":"password","block":{"categories":["tor"],"countries":["RU"],"ips":["1.2.3.4"]},"password":"secret"},"resume":null,"share":null,"target":"127.0.0.1:PORT","type":"register"})",
       "every access rule"},
  };
  for (const auto& c : cases) {
    fake::FakeRelay relay(relay_options());
    SettingsHome device(relay.url(), "tok");
    // Nothing listens on port 4321; this test only reads the register text, so no service is
    // needed.
    auto spec = spec_for(4321);
    c.change(spec);
    Running session(spec);
    session.online();
    auto text = relay.log().wait_for_text("register");
    ASSERT_TRUE(text) << c.why;
    std::string expected = c.expected;
    // Only the first PORT is replaced, and each expected text holds exactly one.
    expected.replace(expected.find("PORT"), 4, "4321");
    EXPECT_EQ(*text, expected) << c.why;
  }
}

// A hundred concurrent requests, each for its own path. Each answer must name its own path, so
// replies must not cross between streams.
TEST(TunnelSessionTest, HundredVisitorsAtOnce) {
  fake::FakeRelay relay(relay_options(false));
  SettingsHome device(relay.url(), "tok");
  TcpService http(http_hello);
  Running session(spec_for(http.port()));
  session.online();
  auto tunnel = relay.wait_for_tunnel();
  ASSERT_TRUE(tunnel);
  std::vector<std::string> answers(100);
  std::vector<std::thread> visitors;
  // Each thread writes only its own slot of answers, so no lock is needed, and every thread is
  // joined before the answers are read.
  for (int i = 0; i < 100; ++i) {
    visitors.emplace_back([&, i] { answers[i] = http_get(tunnel->visitor_port, "/v" + std::to_string(i)); });
  }
  for (auto& v : visitors) v.join();
  for (int i = 0; i < 100; ++i) {
    EXPECT_NE(answers[i].find("hello from /v" + std::to_string(i) + ""), std::string::npos) << i << ": " << answers[i];
  }
}

TEST(TunnelSessionTest, HundredMebibytesEachWayArriveIntact) {
  // 100 MiB is 104857600 bytes, exactly 1600 blocks of 65536, so each direction ends on a full
  // block.
  constexpr std::uint64_t kTotal = 100ull << 20;
  fake::FakeRelay relay(relay_options(false));
  SettingsHome device(relay.url(), "tok");
  // The first byte a visitor sends picks the direction: 'd' downloads, 'u' uploads.
  TcpService bulk([](TcpSocket socket) -> asio::awaitable<void> {
    char which = 0;
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&which, 1), kTuple);
    if (ec) co_return;
    if (which == 'd') {
      std::string block(65536, '\0');
      // fill_pattern(block, off) writes the pattern as it stands at stream offset off, so the
      // blocks put together equal the pattern of the whole length, which
      // Checksum::of_pattern(kTotal) sums.
      for (std::uint64_t off = 0; off < kTotal; off += block.size()) {
        fill_pattern(block, off);
        auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(block), kTuple);
        if (wec) co_return;
      }
      // Half-closing after the last block is what the visitor sees as eof through the tunnel.
      socket.shutdown(TcpSocket::shutdown_send);
    } else {
      Checksum sum;
      char buffer[65536];
      for (;;) {
        auto [rec, rn] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
        // The bytes are added before the error check, so a read that returns both data and an
        // error loses nothing; the loop ends on the visitor's eof.
        sum.add(buffer, rn);
        if (rec) break;
      }
      // The report is the hash and the byte count as decimal text, separated by one space, which
      // is the form the visitor compares against.
      const std::string report = std::to_string(sum.h) + " " + std::to_string(sum.bytes);
      co_await asio::async_write(socket, asio::buffer(report), kTuple);
      socket.shutdown(TcpSocket::shutdown_send);
    }
    // Holds the socket until the visitor sends more or ends its side, so the service does not
    // close before the visitor has read everything.
    char rest[16];
    co_await socket.async_read_some(asio::buffer(rest), kTuple);
  });
  Running session(spec_for(bulk.port(), "tcp"));
  session.online();
  auto tunnel = relay.wait_for_tunnel();
  ASSERT_TRUE(tunnel);
  // One expected checksum serves both directions, since both carry the same pattern over the same
  // length.
  const auto expected = Checksum::of_pattern(kTotal);

  asio::io_context io;
  {
    auto s = visitor(io, tunnel->visitor_port);
    asio::write(s, asio::buffer("d", 1));
    Checksum got;
    char buffer[65536];
    boost::system::error_code how;
    // Reads until any error; only eof counts as a clean end passed through after the service's
    // half-close.
    for (;;) {
      const auto n = s.read_some(asio::buffer(buffer), how);
      got.add(buffer, n);
      if (how) break;
    }
    EXPECT_EQ(how, asio::error::eof) << how.message();
    EXPECT_EQ(got.bytes, expected.bytes);
    EXPECT_EQ(got.h, expected.h);
  }
  {
    auto s = visitor(io, tunnel->visitor_port);
    asio::write(s, asio::buffer("u", 1));
    std::string block(65536, '\0');
    for (std::uint64_t off = 0; off < kTotal; off += block.size()) {
      fill_pattern(block, off);
      asio::write(s, asio::buffer(block));
    }
    // The half-close ends the service's read loop, and only then does it write the report that
    // read_all collects up to the end.
    s.shutdown(TcpSocket::shutdown_send);
    boost::system::error_code how;
    EXPECT_EQ(read_all(s, how), std::to_string(expected.h) + " " + std::to_string(expected.bytes));
  }
}

// Datagrams sent to a tcp tunnel's visitor port reach a UDP echo on the target's port number, and
// each comes back whole, including a 1200-byte one.
TEST(TunnelSessionTest, DatagramsRoundTrip) {
  fake::FakeRelay relay(relay_options());
  SettingsHome device(relay.url(), "tok");
  UdpEcho echo;
  Running session(spec_for(echo.port(), "tcp"));
  session.online();
  auto tunnel = relay.wait_for_tunnel();
  ASSERT_TRUE(tunnel);
  asio::io_context io;
  udp::socket s = udp_client(io);
  const udp::endpoint relay_end(asio::ip::address_v4::loopback(), tunnel->visitor_port);
  for (const std::string& payload : std::vector<std::string>{"one", "two", std::string(1200, 'x')}) {
    s.send_to(asio::buffer(payload), relay_end);
    char buffer[65536];
    udp::endpoint from;
    boost::system::error_code ec;
    const auto n = s.receive_from(asio::buffer(buffer), from, 0, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(std::string(buffer, n), payload);
  }
}

// Only a tcp tunnel offers UDP: behind an http tunnel's port a UDP service of the same number
// may run that the owner never meant to publish. The relay's "udp" stream is reset there.
TEST(TunnelSessionTest, DatagramsReachOnlyATcpTunnelsTarget) {
  // The same UDP echo sits behind both kinds of tunnel; only the tcp tunnel may pass the knock on
  // to it.
  for (const std::string kind : {"http", "tcp"}) {
    SCOPED_TRACE(kind);
    fake::FakeRelay relay(relay_options());
    SettingsHome device(relay.url(), "tok");
    UdpEcho echo;
    Running session(spec_for(echo.port(), kind));
    session.online();
    auto tunnel = relay.wait_for_tunnel();
    ASSERT_TRUE(tunnel);
    asio::io_context io;
    udp::socket s = udp_client(io);
    s.send_to(asio::buffer(std::string("knock")), {asio::ip::address_v4::loopback(), tunnel->visitor_port});
    if (kind == "tcp") {
      char buffer[64];
      udp::endpoint from;
      // "knock" is 5 bytes, so the echo must come back whole, and the service must have seen
      // exactly one datagram.
      EXPECT_EQ(s.receive_from(asio::buffer(buffer), from), 5u);
      EXPECT_EQ(echo.received(), 1);
    } else {
      // A frame of type 6 from the client is the reset of the relay's udp stream; the echo's count
      // must stay at zero.
      EXPECT_TRUE(relay.log().wait_for([](const fake::RelayLog::Events& events) {
        return std::any_of(events.begin(), events.end(), [](const fake::RelayEvent& e) {
          return e.kind == fake::RelayEvent::Kind::kFrameIn && e.frame_type == 6;
        });
      })) << "the udp stream is reset";
      EXPECT_EQ(echo.received(), 0) << "a datagram reached the UDP service behind an http tunnel";
    }
    // Each round stops its session and waits for Closed before the next round builds a fresh
    // relay.
    session.stop();
    EXPECT_TRUE(session.next_state().get<TunnelEvent::Closed>());
  }
}

TEST(TunnelSessionTest, TlsTargetIsReached) {
  fake::FakeRelay relay(relay_options());
  SettingsHome device(relay.url(), "tok");
  TlsEcho echo;
  auto spec = spec_for(echo.port(), "tcp");
  // Marking the target tls makes the session speak TLS to TlsEcho, while the visitor still sends
  // plain bytes.
  std::get<spec::TargetAddr>(spec.target).tls = true;
  Running session(spec);
  session.online();
  auto tunnel = relay.wait_for_tunnel();
  ASSERT_TRUE(tunnel);
  asio::io_context io;
  auto s = visitor(io, tunnel->visitor_port);
  asio::write(s, asio::buffer(std::string("through tls\n")));
  char buffer[64];
  std::string got;
  while (got.size() < 12) got.append(buffer, s.read_some(asio::buffer(buffer)));
  EXPECT_EQ(got, "through tls\n");
}

// After a lost connection the session registers again, resuming its tunnel; what the relay
// answers decides what follows.
TEST(TunnelSessionTest, WhatTheRelayAnswersAfterALoss) {
  enum class Then { kSameTunnel, kNewTunnel, kEnds };
  // A refusal shows up in Reconnecting as the message followed by the code in parentheses, as sent
  // by refuse_registrations.
  const std::optional<std::string> refused = "Try later (unavailable)";
  struct Case {
    std::function<void(fake::FakeRelay&)> answers;  // set before the loss
    // The Reconnecting events expected in order, each an error and a retry count; the first after
    // the loss carries no error and waits 1.
    std::vector<TunnelEvent::Reconnecting> waits;
    Then then;
    std::string error;  // kEnds: the session's error
    const char* why;
  };
  const Case cases[] = {
      {[](fake::FakeRelay&) {}, {{std::nullopt, 1}}, Then::kSameTunnel, "", "resumed: the same tunnel, still forwarding"},
      {[](fake::FakeRelay& r) { r.set_replace_on_resume(true); }, {{std::nullopt, 1}}, Then::kNewTunnel, "",
       "resumed as a new tunnel: Replaced"},
      {[](fake::FakeRelay& r) { r.refuse_registrations(3, "unavailable", "Try later"); },
       {{std::nullopt, 1}, {refused, 2}, {refused, 4}, {refused, 8}}, Then::kSameTunnel, "",
       "refused three times: each wait doubles, then the same tunnel"},
      {[](fake::FakeRelay& r) { r.refuse_registrations(1, "unauthorized", "Registration refused"); },
       {{std::nullopt, 1}}, Then::kEnds, "Registration refused (unauthorized)",
       "unauthorized: the session ends instead of retrying"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fake::FakeRelay relay(relay_options());
    SettingsHome device(relay.url(), "tok");
    TcpService http(http_hello);
    Running session(spec_for(http.port()));
    const auto info = session.online();
    auto first = relay.wait_for_tunnel();
    ASSERT_TRUE(first);

    // The answers are set before the loss, so the first re-registration already meets them.
    c.answers(relay);
    relay.drop_connections();
    for (const auto& want : c.waits) {
      auto e = session.next_state();
      ASSERT_TRUE(e.get<TunnelEvent::Reconnecting>()) << event_name(e);
      EXPECT_EQ(*e.get<TunnelEvent::Reconnecting>(), want);
    }
    // The session's result must be the error, with no event after the last Reconnecting; the rest
    // of the round does not apply.
    if (c.then == Then::kEnds) {
      auto result = session.result();
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().to_string(), c.error);
      EXPECT_TRUE(session.no_more_events());
      continue;
    }
    auto back = session.next_state();
    if (c.then == Then::kNewTunnel) {
      ASSERT_TRUE(back.get<TunnelEvent::Replaced>()) << event_name(back);
      // Replaced carries a tunnel id other than the first one.
      EXPECT_NE(back.get<TunnelEvent::Replaced>()->info.id, info.id);
    } else {
      ASSERT_TRUE(back.get<TunnelEvent::Reconnected>()) << event_name(back);
      EXPECT_EQ(back.get<TunnelEvent::Reconnected>()->info.id, info.id);
      // The re-registration asks for the tunnel by its resume token and share code.
      auto again_text = relay.log().wait_for_text("register", 1);
      ASSERT_TRUE(again_text);
      EXPECT_NE(again_text->find(R"("resume":")" + first->resume_token + "\""), std::string::npos) << *again_text;
      EXPECT_NE(again_text->find(R"("share":")" + first->share_code + "\""), std::string::npos) << *again_text;
      // Still forwarding on the new connection.
      auto again = relay.wait_for_tunnel([](const fake::TunnelView& t) { return t.registrations >= 2 && t.owner_link; });
      ASSERT_TRUE(again);
      EXPECT_NE(http_get(again->visitor_port, "/after").find("hello from /after"), std::string::npos);
    }
    // Being back resets the wait: the next loss waits 1 again.
    relay.drop_connections();
    auto e = session.next_state();
    ASSERT_TRUE(e.get<TunnelEvent::Reconnecting>()) << event_name(e);
    EXPECT_EQ(e.get<TunnelEvent::Reconnecting>()->retry_secs, 1u);
  }
}

// A wrong token fails the first registration. The session gives up at once, with a single
// Connecting event and a single register text.
TEST(TunnelSessionTest, FirstRegistrationFailureIsNotRetried) {
  fake::FakeRelay relay(relay_options());
  SettingsHome device(relay.url(), "wrong");
  Running session(spec_for(4000));
  EXPECT_TRUE(session.next().get<TunnelEvent::Connecting>());
  auto result = session.result();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().server_code(), "unauthorized") << result.error().to_string();
  EXPECT_TRUE(session.no_more_events());
  EXPECT_EQ(relay.log().texts_in("register").size(), 1u);
}

TEST(TunnelSessionTest, TheRelayEndsTheTunnel) {
  struct Case {
    std::string message;
    std::optional<std::string> ended;  // none: the session fails with `error`
    std::string error;
    const char* why;
  };
  const Case cases[] = {
      {R"({"type":"bye","reason":"maintenance"})", "maintenance", "", "bye with a reason"},
      {R"({"type":"bye"})", "closed by the server", "", "bye without reason"},
      {R"({"type":"error","message":"tunnel removed"})", {}, "Server error: tunnel removed", "error"},
      {R"({"type":"error"})", {}, "Server error: unknown error", "error without message"},
  };
  for (const auto& c : cases) {
    fake::FakeRelay relay(relay_options());
    SettingsHome device(relay.url(), "tok");
    Running session(spec_for(4000));
    const auto info = session.online();
    // Noise the session must ignore first.
    ASSERT_TRUE(relay.send_to_owner(info.id, R"({"type":"Bye"})"));
    ASSERT_TRUE(relay.send_to_owner(info.id, R"({"type":"registered","id":"late"})"));
    ASSERT_TRUE(relay.send_to_owner(info.id, R"({"type":"access","access":"password"})"));
    ASSERT_TRUE(relay.send_to_owner(info.id, c.message));
    EXPECT_EQ(session.next(), TunnelEvent(TunnelEvent::Access{"password"})) << c.why;
    // The result is taken before Ended is read from the channel; the event stays queued until next
    // reads it.
    auto result = session.result();
    if (c.ended) {
      EXPECT_EQ(session.next(), TunnelEvent(TunnelEvent::Ended{*c.ended})) << c.why;
      EXPECT_TRUE(result.ok()) << c.why;
    } else {
      ASSERT_FALSE(result.ok()) << c.why;
      EXPECT_EQ(result.error().to_string(), c.error) << c.why;
    }
    EXPECT_TRUE(session.no_more_events()) << c.why;
    // Whether the session ends cleanly or with an error, its relay connection must be closed
    // afterwards.
    EXPECT_TRUE(relay.log().wait_for_closed(1)) << c.why << ": a released connection is closed";
  }
}

// A silent relay never answers the hello, so the stop comes before Online; the session must then
// end ok with nothing after Connecting.
TEST(TunnelSessionTest, StopBeforeTheFirstRegistrationEndsQuietly) {
  fake::FakeRelay relay(relay_options());
  SettingsHome device(relay.url(), "tok");
  relay.set_silent(true);
  Running session(spec_for(4000));
  EXPECT_TRUE(session.next().get<TunnelEvent::Connecting>());
  session.stop();
  EXPECT_TRUE(session.result().ok());
  EXPECT_TRUE(session.no_more_events());
}

// With a ten-minute unit, the first wait outlasts the test, so the stop arrives during it; with no
// connection up, no bye is sent.
TEST(TunnelSessionTest, StopWhileReconnectingSendsNothing) {
  fake::FakeRelay relay(relay_options());
  SettingsHome device(relay.url(), "tok");
  SessionOptions slow = fast_options();
  slow.backoff_unit = 10min;  // the stop comes during the first wait
  Running session(spec_for(4000), slow);
  session.online();
  relay.drop_connections();
  EXPECT_TRUE(session.next_state().get<TunnelEvent::Reconnecting>());
  session.stop();
  EXPECT_TRUE(session.next_state().get<TunnelEvent::Closed>());
  EXPECT_TRUE(session.result().ok());
  EXPECT_TRUE(relay.log().texts_in("bye").empty());
}

// A ClosedPort has nothing listening. Each visitor gets no bytes and an aborted connection, the
// client sends one RESET frame per stream, and the session keeps running.
TEST(TunnelSessionTest, NothingListeningResetsTheStreamAndTheSessionGoesOn) {
  testing::ClosedPort closed;
  fake::FakeRelay relay(relay_options());
  SettingsHome device(relay.url(), "tok");
  Running session(spec_for(closed.port(), "tcp"));
  session.online();
  auto tunnel = relay.wait_for_tunnel();
  ASSERT_TRUE(tunnel);
  // Two rounds show the session still serves visitors after the first failed connect.
  for (int i = 0; i < 2; ++i) {
    asio::io_context io;
    auto s = visitor(io, tunnel->visitor_port);
    boost::system::error_code how;
    EXPECT_EQ(read_all(s, how), "");
    // The relay passes the RESET on by closing the visitor's socket with SO_LINGER 0.
    if (!testing::skipped_under_wine("how the visitor sees the RESET (a socket closed with SO_LINGER 0 ends "
                                     "with a clean end there, not a reset)")) {
      EXPECT_NE(how, asio::error::eof) << "an unreachable target is an aborted connection, not an empty one";
    }
  }
  EXPECT_TRUE(relay.log().wait_for([](const fake::RelayLog::Events& events) {
    return std::count_if(events.begin(), events.end(), [](const fake::RelayEvent& e) {
             return e.kind == fake::RelayEvent::Kind::kFrameIn && e.frame_type == 6;
           }) == 2;
  })) << "one RESET per stream";
  session.stop();
  EXPECT_TRUE(session.next_state().get<TunnelEvent::Closed>());
}

// run_session is called directly, on its own runtime, with an event channel whose receiver is
// closed before the start; forwarding must still work, and a stop must end it ok.
TEST(TunnelSessionTest, WithoutEventReceiverTheSessionStillWorks) {
  fake::FakeRelay relay(relay_options());
  SettingsHome device(relay.url(), "tok");
  TcpService http(http_hello);
  Runtime rt(2);
  auto [stop_tx, stop] = signals::stop_signal();
  auto [tx, rx] = unbounded_channel<TunnelEvent>();
  // With the receiver closed, every event the session sends has nowhere to go.
  rx.close();
  std::promise<Status> done;
  // The coroutine lambda captures nothing and takes everything as parameters, because a
  // coroutine's parameters are copied into its frame while captures live only as long as the
  // lambda object. The promise outlives the task because the test waits on its future.
  auto task = spawn(rt.executor(), [](spec::TunnelSpec spec, UnboundedSender<TunnelEvent> tx, signals::StopSignal stop,
                                      std::promise<Status>* done) -> asio::awaitable<void> {
    auto target = std::get<spec::TargetAddr>(spec.target);
    done->set_value(co_await run_session(std::move(spec), target, std::move(tx), std::move(stop), fast_options()));
  }(spec_for(http.port()), std::move(tx), std::move(stop), &done));
  auto tunnel = relay.wait_for_tunnel();
  ASSERT_TRUE(tunnel);
  EXPECT_NE(http_get(tunnel->visitor_port, "/x").find("hello from /x"), std::string::npos);
  // Setting the stop signal ends the session, which then fulfils the promise within kWait.
  stop_tx.set();
  auto result = done.get_future();
  ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(result.get().ok());
}

// How a local connection behind the tunnel ended: the client must end it with a reset when the
// relay connection it belonged to goes (an aborted transfer, never a clean end of data).
struct LocalEnds {
  // Atomic because the echo coroutines update the counts on the service's threads while the test
  // reads them.
  std::atomic<int> reset{0};
  std::atomic<int> other{0};
};

// Echoes each read back and, on the first read error, counts whether it was a connection reset. A
// failed write is not checked; the next read reports the end.
asio::awaitable<void> echo_noting_the_end(asio::ip::tcp::socket socket, std::shared_ptr<LocalEnds> ends) {
  char buffer[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) {
      ++(ec == asio::error::connection_reset ? ends->reset : ends->other);
      co_return;
    }
    co_await asio::async_write(socket, asio::buffer(buffer, n), kTuple);
  }
}

// Races between a relay loss, the resume that follows it and the stop.
TEST(TunnelSessionTest, RacesAroundTheResume) {
  // Each race is run on a fresh relay, session and echo.
  enum class Race {
    kStopWhileResuming,    // the stop comes while the resumed connection is still being opened
    kSecondLossWhileResuming,  // the relay goes again before the resume is through
    kVisitorHeldOpen,      // a visitor's connection is open when the relay goes
  };
  struct Case {
    const char* why;
    Race race;
  };
  const Case cases[] = {
      {"a stop during the resume ends the session at once, without bye", Race::kStopWhileResuming},
      {"a second loss during the resume is retried with a doubled wait", Race::kSecondLossWhileResuming},
      {"a visitor held open is cut with a reset and the next one is served", Race::kVisitorHeldOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fake::FakeRelay relay(relay_options());
    SettingsHome device(relay.url(), "tok");
    auto ends = std::make_shared<LocalEnds>();
    TcpService echo([ends](asio::ip::tcp::socket s) { return echo_noting_the_end(std::move(s), ends); });
    SessionOptions options = fast_options();
    // The one-hour connect timeout keeps a timeout from ending the held attempt before the race
    // does.
    options.mux.connect_timeout = 1h;  // only the race ends an attempt here
    Running session(spec_for(echo.port(), "tcp"), options);
    const auto info = session.online();
    auto first = relay.wait_for_tunnel();
    ASSERT_TRUE(first);

    // Only the held-open race creates its io_context and socket, so the other races leave no
    // visitor behind.
    std::optional<asio::io_context> io;
    std::optional<asio::ip::tcp::socket> held;
    if (c.race == Race::kVisitorHeldOpen) {
      io.emplace();
      // The echo round trip proves that the stream reaches the local echo before the relay goes.
      held.emplace(visitor(*io, first->visitor_port));
      asio::write(*held, asio::buffer(std::string("hold")));
      std::string back(4, '\0');
      asio::read(*held, asio::buffer(back));
      ASSERT_EQ(back, "hold");
    } else {
      // Left unanswered, the resume attempt stays open, which is the window the stop and the
      // second loss must hit.
      relay.set_silent(true);  // the resumed connection is accepted and left unanswered
    }
    relay.drop_connections();
    auto lost = session.next_state();
    ASSERT_TRUE(lost.get<TunnelEvent::Reconnecting>()) << event_name(lost);
    EXPECT_EQ(lost.get<TunnelEvent::Reconnecting>()->retry_secs, 1u);

    if (c.race != Race::kVisitorHeldOpen) {
      // A second accepted connection means the resume attempt is open, so the race happens during
      // it and not before.
      ASSERT_TRUE(relay.log().wait_for([](const fake::RelayLog::Events& events) {
        return std::count_if(events.begin(), events.end(), [](const fake::RelayEvent& e) {
                 return e.kind == fake::RelayEvent::Kind::kAccepted;
               }) >= 2;
      })) << "the resume never started";
    }
    // A stop during the resume ends ok with no bye, and with only the first register text, because
    // the attempt never registered.
    if (c.race == Race::kStopWhileResuming) {
      session.stop();
      EXPECT_TRUE(session.next_state().get<TunnelEvent::Closed>());
      EXPECT_TRUE(session.result().ok());
      EXPECT_TRUE(relay.log().texts_in("bye").empty());
      EXPECT_EQ(relay.log().texts_in("register").size(), 1u);
      relay.set_silent(false);
      continue;
    }
    if (c.race == Race::kSecondLossWhileResuming) {
      // Dropping the held attempt fails it; unsilencing the relay lets the next attempt through,
      // and that failure is reported with its error and a doubled wait of 2.
      relay.drop_connections();  // the held attempt fails
      relay.set_silent(false);
      auto again = session.next_state();
      ASSERT_TRUE(again.get<TunnelEvent::Reconnecting>()) << event_name(again);
      EXPECT_TRUE(again.get<TunnelEvent::Reconnecting>()->error.has_value()) << "the failed attempt says why";
      EXPECT_EQ(again.get<TunnelEvent::Reconnecting>()->retry_secs, 2u);
    }
    if (c.race == Race::kVisitorHeldOpen) {
      boost::system::error_code how;
      // Reads until the held visitor's connection ends, however it ends.
      read_all(*held, how);
      if (!testing::skipped_under_wine("how the held visitor ends (a socket closed with SO_LINGER 0 ends with a "
                                       "clean end there, not a reset)")) {
        EXPECT_NE(how, asio::error::eof) << "the visitor must see an aborted connection";
        // The relay log's wait serves as a timed poll of the counters; its predicate ignores the
        // events.
        ASSERT_TRUE(relay.log().wait_for([&](const fake::RelayLog::Events&) { return ends->reset + ends->other > 0; }))
            << "the local connection was left open";
        // Exactly one local connection was open, and it must have ended with a reset.
        EXPECT_EQ(ends->reset.load(), 1) << "the local connection must end with a reset";
      }
    }
    auto back = session.next_state();
    ASSERT_TRUE(back.get<TunnelEvent::Reconnected>()) << event_name(back);
    EXPECT_EQ(back.get<TunnelEvent::Reconnected>()->info.id, info.id);
    // Exactly two registrations: even after a second loss, only the attempt that got through
    // registered.
    auto resumed = relay.wait_for_tunnel([](const fake::TunnelView& t) { return t.registrations == 2 && t.owner_link; });
    ASSERT_TRUE(resumed) << "one resume registration, on the connection that got through";
    asio::io_context next_io;
    // A new visitor's echo round trip shows that the resumed tunnel forwards again.
    auto next = visitor(next_io, resumed->visitor_port);
    asio::write(next, asio::buffer(std::string("next")));
    std::string reply(4, '\0');
    asio::read(next, asio::buffer(reply));
    EXPECT_EQ(reply, "next");
  }
}

}  // namespace
}  // namespace vardune::tunnel

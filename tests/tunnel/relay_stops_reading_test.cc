// A relay that stops reading the tunnel's connection but goes on pinging it: the pings keep the
// connection from looking silent, and their answers queue up behind a write that cannot finish.
// What waits to go out and does not move counts as lost after the silence limit, as silence
// does: the connection ends, every local connection it carried is reset, and the tunnel
// registers again.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "support/fake_relay.h"
#include "support/local_service.h"
#include "support/own_runtime.h"
#include "support/scoped_env.h"
#include "support/settings_home.h"
#include "support/temp_dir.h"
#include "support/wine.h"
#include "tunnel/session.h"

namespace vardune::tunnel {
namespace {

using namespace std::chrono_literals;
using namespace vardune::testing;

using TcpSocket = boost::asio::ip::tcp::socket;
constexpr auto kPatience = 60s;

// Local connections that each send more than a stream's window towards their visitor, and how
// each ended.
class Senders {
 public:
  static constexpr std::size_t kEach = 2 << 20;

  TcpService::Handler handler() {
    return [this](TcpSocket socket) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mu_);
        ++started_;
      }
      const std::string bytes(kEach, 'd');
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
      if (!ec) {
        // Then waits for the end, whichever it is.
        char byte;
        std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(&byte, 1), kTuple);
      }
      std::lock_guard lock(mu_);
      ends_.push_back(ec);
      changed_.notify_all();
    };
  }

  /// Waits until every connection that began has ended; how they ended. A visitor whose stream
  /// was still on its way when the relay connection was given up never gets one.
  std::vector<boost::system::error_code> wait_for_ends() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kPatience, [&] { return started_ > 0 && ends_.size() == started_; });
    EXPECT_EQ(ends_.size(), started_) << "local connections that never ended";
    return ends_;
  }

 private:
  std::mutex mu_;
  std::size_t started_ = 0;
  std::condition_variable changed_;
  std::vector<boost::system::error_code> ends_;
};

TEST(RelayStopsReadingTest, TheConnectionEndsAfterTheSilenceLimitAndTheTunnelRegistersAgain) {
  // Under wine a socket closed with SO_LINGER 0 ends with a clean end, not a reset; the rest holds
  // there too.
  const bool reset_reads_as_end = under_wine();
  // More than the socket buffers between client and relay hold, one stream's window at a time.
  constexpr int kVisitors = 24;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    fake::FakeRelayOptions options;
    options.token = "tok";
    options.tls = tls;
    options.log_data_frames = false;
    fake::FakeRelay relay(options);
    TempDir dir;
    dir.write("relay.pem", relay.cert_pem());
    const std::string cert_file = (dir.path() / "relay.pem").string();
    ScopedEnv trust("SSL_CERT_FILE", tls ? cert_file.c_str() : nullptr);
    Senders senders;
    TcpService local(senders.handler());
    SettingsHome home(relay.url(), "tok");
    spec::TunnelSpec spec;
    spec.kind = "tcp";
    spec.target = spec::TargetAddr{"127.0.0.1", local.port(), false};
    SessionOptions session_options;
    session_options.backoff_unit = 10ms;
    session_options.mux.silence_limit = 1s;
    // No pings of ours: the relay's keep the connection from being silent.
    session_options.mux.ping_interval = 1h;
    OnItsOwnRuntime<TunnelEvent> session(tunnel_session(spec, session_options), TunnelEvent::Closed{});
    const auto tunnel = relay.wait_for_tunnel({}, kPatience);
    ASSERT_TRUE(tunnel);

    relay.stop_reading(50ms);
    // A relay pings the links it reads, too. Without that the new connection, with its 1 s limit
    // and no pings of ours, would count as lost whenever the test (under load) took longer than
    // that to send it a visitor, and the visitor would be reset.
    std::jthread keep_alive([&relay, id = tunnel->id](std::stop_token stop) {
      while (!stop.stop_requested()) {
        relay.send_to_owner(id, R"({"type":"ping"})");
        std::this_thread::sleep_for(200ms);
      }
    });
    asio::io_context io;
    std::vector<TcpSocket> visitors;
    for (int i = 0; i < kVisitors; ++i) visitors.push_back(visitor(io, tunnel->visitor_port));

    // The connection is ended by the client, every local connection reset, and the tunnel back.
    const auto back = relay.wait_for_tunnel(
        [](const fake::TunnelView& t) { return t.owner_link != 0 && t.registrations >= 2; }, kPatience);
    ASSERT_TRUE(back) << "the tunnel did not register again";
    const auto ends = senders.wait_for_ends();
    ASSERT_FALSE(ends.empty());
    for (std::size_t i = 0; i < ends.size(); ++i) {
      EXPECT_TRUE(ends[i] == asio::error::connection_reset || ends[i] == asio::error::broken_pipe ||
                  (reset_reads_as_end && ends[i] == asio::error::eof))
          << "local connection " << i << " ended with: " << ends[i].message();
    }

    // The new connection carries a visitor's bytes, also after an idle spell longer than the
    // silence limit: while the relay pings, it is not lost.
    std::this_thread::sleep_for(2 * session_options.mux.silence_limit);
    EXPECT_EQ(relay.tunnel(back->id)->registrations, back->registrations) << "the new connection was lost";
    TcpSocket v = visitor(io, back->visitor_port);
    char first[4096];
    boost::system::error_code ec;
    const std::size_t n = v.read_some(asio::buffer(first), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_GT(n, 0u);
    EXPECT_EQ(first[0], 'd');
  }
}

}  // namespace
}  // namespace vardune::tunnel

// A relay connection over TLS whose terminator slips in a record that the TLS library refuses:
// the library's error ends the connection, and its alert tells the terminator why; every local
// connection of the streams it carried is reset, so that no local program takes the cut for a
// clean end of data; and the tunnel comes back and carries what follows intact.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>

#include "support/fake_relay.h"
#include "support/hostile_terminator.h"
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
constexpr auto kLimit = 20s;

// What the local service saw: each connection's bytes and how it ended.
class Seen {
 public:
  struct Connection {
    std::string bytes;
    std::optional<boost::system::error_code> end;
  };

  TcpService::Handler handler() {
    return [this](TcpSocket socket) -> asio::awaitable<void> {
      const std::size_t index = add();
      char chunk[65536];
      for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
        std::lock_guard lock(mu_);
        connections_[index].bytes.append(chunk, n);
        if (ec) connections_[index].end = ec;
        changed_.notify_all();
        if (ec) co_return;
      }
    };
  }

  /// Waits until `done` holds for the connections so far; a copy of them.
  std::vector<Connection> wait(const std::function<bool(const std::vector<Connection>&)>& done) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kLimit, [&] { return done(connections_); });
    return connections_;
  }

 private:
  std::size_t add() {
    std::lock_guard lock(mu_);
    connections_.emplace_back();
    return connections_.size() - 1;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Connection> connections_;
};

std::string pattern(std::size_t n, std::uint64_t from) {
  std::string s(n, '\0');
  fill_pattern(s, from);
  return s;
}

TEST(RelayTlsRefusalTest, ARefusedRecordResetsEveryLocalStreamAndTheTunnelComesBack) {
  VARDUNE_SKIP_UNDER_WINE("a socket closed with SO_LINGER 0 ends with a clean end there, not a reset");
  // The client's alert, as the terminator's library names it, for each of fake::refused_records().
  const char* alerts[] = {
      "tlsv1 alert record overflow (SSL routines)",
      "sslv3 alert unexpected message (SSL routines)",
      "sslv3 alert unexpected message (SSL routines)",
      "sslv3 alert bad record mac (SSL routines)",
  };
  ASSERT_EQ(std::size(alerts), fake::refused_records().size());
  for (std::size_t i = 0; i < std::size(alerts); ++i) {
    const auto& refused = fake::refused_records()[i];
    SCOPED_TRACE(refused.name);
    fake::FakeRelayOptions options;
    options.token = "tok";
    fake::FakeRelay relay(options);
    fake::HostileTerminator front(relay.port());
    TempDir dir;
    dir.write("front.pem", front.cert_pem());
    ScopedEnv trust("SSL_CERT_FILE", (dir.path() / "front.pem").string());
    Seen seen;
    TcpService local(seen.handler());
    SettingsHome home("https://127.0.0.1:" + std::to_string(front.port()), "tok");
    spec::TunnelSpec spec;
    spec.kind = "tcp";
    spec.target = spec::TargetAddr{"127.0.0.1", local.port(), false};
    SessionOptions session_options;
    session_options.backoff_unit = 10ms;
    OnItsOwnRuntime<TunnelEvent> session(tunnel_session(spec, session_options), TunnelEvent::Closed{});
    const auto tunnel = relay.wait_for_tunnel();
    ASSERT_TRUE(tunnel);

    // Two streams under way, each with bytes through.
    asio::io_context io;
    TcpSocket a = visitor(io, tunnel->visitor_port);
    TcpSocket b = visitor(io, tunnel->visitor_port);
    asio::write(a, asio::buffer(pattern(65536, 0)));
    asio::write(b, asio::buffer(pattern(65536, 0)));
    auto both = seen.wait([](const auto& cs) {
      return cs.size() == 2 && cs[0].bytes.size() == 65536 && cs[1].bytes.size() == 65536;
    });
    ASSERT_EQ(both.size(), 2u);

    // The refused record follows the relay's next bytes.
    front.inject(0, refused.seal);
    boost::system::error_code ignored;
    asio::write(a, asio::buffer(pattern(65536, 65536)), ignored);
    const auto ended = seen.wait([](const auto& cs) { return cs.size() >= 2 && cs[0].end && cs[1].end; });
    ASSERT_GE(ended.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(ended[i].end) << "stream " << i << " still open";
      EXPECT_EQ(*ended[i].end, asio::error::connection_reset) << "stream " << i << ": " << ended[i].end->message();
    }
    EXPECT_EQ(front.injected_end(kLimit), std::optional<std::string>(alerts[i])) << "the client's alert";

    // The tunnel is back, and a new visitor's bytes arrive whole.
    const auto back = relay.wait_for_tunnel([](const fake::TunnelView& t) { return t.owner_link != 0 && t.registrations >= 2; });
    ASSERT_TRUE(back);
    const std::string next = pattern(4 << 20, 7);
    TcpSocket v = visitor(io, back->visitor_port);
    asio::write(v, asio::buffer(next));
    v.shutdown(TcpSocket::shutdown_send);
    const auto after = seen.wait([](const auto& cs) { return cs.size() == 3 && cs[2].end; });
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[2].end, asio::error::eof);
    EXPECT_EQ(after[2].bytes.size(), next.size());
    EXPECT_TRUE(after[2].bytes == next) << "the next bytes arrived intact";
    EXPECT_GE(front.connections(), 2);
  }
}

}  // namespace
}  // namespace vardune::tunnel

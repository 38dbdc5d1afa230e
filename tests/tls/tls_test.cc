#include "tls/tls.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <vector>

#include "base/runtime.h"
#include "mux/connection.h"
#include "support/fake_relay.h"
#include "support/local_service.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"
#include "support/test_env.h"

namespace vardune::tls {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

TEST(TlsTest, ServerNamesAreDnsNamesOrAddresses) {
  struct Case {
    const char* host;
    ServerName want;
    const char* why;
  } cases[] = {
      {"localhost", ServerName::kDns, "a single label"},
      {"relay.example-1.org.", ServerName::kDns, "hyphens and a final dot"},
      {"under_score.lan", ServerName::kDns, "underscores occur in the wild"},
      {"127.0.0.1", ServerName::kAddress, "IPv4 literal"},
      {"::1", ServerName::kAddress, "IPv6 literal without brackets"},
      {"[::1]", ServerName::kInvalid, "brackets belong to URLs"},
      {"127.1", ServerName::kInvalid, "a short form some parsers take for 127.0.0.1"},
      {"1.2.3.4.5", ServerName::kInvalid, "dotted digits that are no address"},
      {"-bad.org", ServerName::kInvalid, "label starts with a hyphen"},
      {"a..b", ServerName::kInvalid, "empty label"},
      {"exa mple.org", ServerName::kInvalid, "blank"},
      {"", ServerName::kInvalid, "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_server_name(c.host), c.want) << c.why << ": " << c.host;
}

// A TLS service with a throw-away certificate that sends "hi" and notes the server name the
// client asked for.
class HiOverTls {
 public:
  HiOverTls() : ssl_(ssl::context::tls_server) {
    if (!fake::load_self_signed_cert(ssl_)) std::abort();
    service_.emplace([this](tcp::socket socket) { return serve(std::move(socket)); });
  }
  std::uint16_t port() const { return service_->port(); }
  /// The name of the first handshake ("(none)" when the client sent none).
  std::string sni() {
    auto name = sni_.get_future();
    return name.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? name.get() : "(no handshake)";
  }

 private:
  asio::awaitable<void> serve(tcp::socket socket) {
    ssl::stream<tcp::socket> stream(std::move(socket), ssl_);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    if (ec) co_return;
    const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    if (!noted_.exchange(true)) sni_.set_value(name ? name : "(none)");
    co_await asio::async_write(stream, asio::buffer(std::string("hi")), kTuple);
    co_await stream.async_shutdown(kTuple);
  }

  ssl::context ssl_;
  std::promise<std::string> sni_;
  std::atomic<bool> noted_{false};
  std::optional<testing::TcpService> service_;
};

asio::awaitable<Result<std::string>> fetch(std::uint16_t port, std::string host) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  auto stream = co_await connect(std::move(socket), host);
  if (!stream) co_return std::move(stream).error();
  std::string got(2, '\0');
  auto [ec, n] = co_await asio::async_read(*stream, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::from_code(ec);
  co_return got;
}

TEST(TlsTest, LocalTargetsAcceptAnyCertificateAndNameOnlyHosts) {
  Runtime rt(2);
  struct Case {
    const char* host;
    const char* want_sni;
  } cases[] = {{"127.0.0.1", "(none)"}, {"::1", "(none)"}, {"localhost", "localhost"}};
  for (const auto& c : cases) {
    HiOverTls server;
    auto got = rt.block_on(fetch(server.port(), c.host));
    ASSERT_TRUE(got.ok()) << c.host << ": " << got.error().to_string();
    EXPECT_EQ(*got, "hi");
    EXPECT_EQ(server.sni(), c.want_sni) << c.host;
  }
}

TEST(TlsTest, LocalTargetFailuresAreReported) {
  Runtime rt(2);
  {
    testing::LocalService plain("HTTP/1.1 400 Bad Request\r\n\r\n");
    auto got = rt.block_on(fetch(plain.port(), "127.0.0.1"));
    EXPECT_FALSE(got.ok()) << "a plain-text service is no TLS target";
  }
  HiOverTls server;
  auto got = rt.block_on(fetch(server.port(), "bad host"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), "invalid dns name");
}

// With the relay's certificate among the trusted roots, the system check passes: it checks the
// chain and the address, not merely "self-signed or not".
TEST(TlsTest, TrustedRelayCertificateIsAcceptedWithChecksOn) {
  fake::FakeRelay relay({.tls = true});
  const testing::TempDir dir("trust");
  Runtime rt(2);
  auto conn = [&] {
    const testing::ScopedEnv roots("SSL_CERT_FILE", dir.write("relay.pem", relay.cert_pem()).string());
    return rt.block_on(mux::connect(relay.ws_url(), std::nullopt, false));
  }();
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  rt.block_on(conn->mux->close());
}

// Every relay connection used to build a configuration of its own and read the system's trusted
// roots for it, even a plain ws:// one; with thousands of tunnels that was nearly all the CPU of
// their start. A plain relay needs none; connections with the same settings share one.
TEST(TlsTest, RelayConnectionsShareOneConfigurationAndAPlainRelayBuildsNone) {
  fake::FakeRelay plain;
  fake::FakeRelay secure({.tls = true});
  const testing::TempDir dir("shared-config");
  // Roots of their own: settings no other test has built a configuration for.
  const testing::ScopedEnv roots("SSL_CERT_FILE", dir.write("relay.pem", secure.cert_pem()).string());
  Runtime rt(2);
  auto connect_twice = [&](const fake::FakeRelay& relay) {
    for (int i = 0; i < 2; ++i) {
      auto conn = rt.block_on(mux::connect(relay.ws_url(), std::nullopt, false));
      ASSERT_TRUE(conn.ok()) << relay.ws_url() << ": " << conn.error().to_string();
      rt.block_on(conn->mux->close());
    }
  };

  const std::size_t before = configs_built();
  connect_twice(plain);
  EXPECT_EQ(configs_built(), before) << "a ws:// relay connection built a TLS configuration";
  connect_twice(secure);
  EXPECT_EQ(configs_built(), before + 1) << "two wss:// connections with the same settings";

  auto first = rt.block_on(relay_config(false));
  auto again = rt.block_on(relay_config(false));
  auto trusting = rt.block_on(relay_config(true));
  ASSERT_TRUE(first.ok() && again.ok() && trusting.ok());
  EXPECT_EQ(first->get(), again->get());
  EXPECT_NE(first->get(), trusting->get()) << "accepting every certificate is another setting";
}

// Callers that come while the first build is under way wait for it instead of building their own.
TEST(TlsTest, CallersDuringTheFirstBuildGetItsConfiguration) {
  const testing::TempDir dir("concurrent-config");
  const testing::ScopedEnv roots("SSL_CERT_DIR", dir.path().string());
  Runtime rt(4);
  const std::size_t before = configs_built();
  constexpr int kCallers = 16;
  std::vector<std::future<Result<std::shared_ptr<ssl::context>>>> calls;
  for (int i = 0; i < kCallers; ++i) {
    calls.push_back(std::async(std::launch::async, [&rt] { return rt.block_on(relay_config(false)); }));
  }
  std::set<ssl::context*> seen;
  for (auto& call : calls) {
    auto config = call.get();
    ASSERT_TRUE(config.ok()) << config.error().to_string();
    seen.insert(config->get());
  }
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(configs_built(), before + 1);
}

}  // namespace
}  // namespace vardune::tls

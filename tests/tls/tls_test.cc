#include "tls/tls.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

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
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, testing::kTuple);
    if (ec) co_return;
    const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    if (!noted_.exchange(true)) sni_.set_value(name ? name : "(none)");
    co_await asio::async_write(stream, asio::buffer(std::string("hi")), testing::kTuple);
    co_await stream.async_shutdown(testing::kTuple);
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

}  // namespace
}  // namespace vardune::tls

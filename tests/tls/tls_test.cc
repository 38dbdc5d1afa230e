#include "tls/tls.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/runtime.h"
#include "mux/connection.h"
#include "support/fake_relay.h"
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
      {"1.2.3.4.5", ServerName::kInvalid, "dotted digits that are no address"},
      {"-bad.org", ServerName::kInvalid, "label starts with a hyphen"},
      {"a..b", ServerName::kInvalid, "empty label"},
      {"exa mple.org", ServerName::kInvalid, "blank"},
      {"", ServerName::kInvalid, "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_server_name(c.host), c.want) << c.why << ": " << c.host;
}

// A one-shot TLS server with a self-signed certificate, or a plain one that answers junk.
class LocalServer {
 public:
  explicit LocalServer(bool tls) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, tls] {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      if (!tls) {
        asio::write(socket, asio::buffer(std::string("HTTP/1.1 400 Bad Request\r\n\r\n")), ec);
        return;
      }
      ssl::context ctx(ssl::context::tls_server);
      if (!fake::load_self_signed_cert(ctx)) return;
      ssl::stream<tcp::socket> stream(std::move(socket), ctx);
      stream.handshake(ssl::stream_base::server, ec);
      if (ec) return;
      const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
      sni = name ? name : "(none)";
      asio::write(stream, asio::buffer(std::string("hi")), ec);
      stream.shutdown(ec);
    });
  }
  ~LocalServer() { join(); }
  void join() {
    if (!thread_.joinable()) return;
    boost::system::error_code ec;
    thread_.join();
    acceptor_.close(ec);
  }

  std::uint16_t port = 0;
  std::string sni;

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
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
    LocalServer server(true);
    auto got = rt.block_on(fetch(server.port, c.host));
    ASSERT_TRUE(got.ok()) << c.host << ": " << got.error().to_string();
    EXPECT_EQ(*got, "hi");
    server.join();
    EXPECT_EQ(server.sni, c.want_sni) << c.host;
  }
}

TEST(TlsTest, LocalTargetFailuresAreReported) {
  Runtime rt(2);
  {
    LocalServer plain(false);
    auto got = rt.block_on(fetch(plain.port, "127.0.0.1"));
    EXPECT_FALSE(got.ok()) << "a plain-text service is no TLS target";
  }
  LocalServer server(true);
  auto got = rt.block_on(fetch(server.port, "bad host"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), "invalid dns name");
}

// With the relay's certificate among the trusted roots, the system check passes: it checks the
// chain and the address, not merely "self-signed or not".
TEST(TlsTest, TrustedRelayCertificateIsAcceptedWithChecksOn) {
  fake::FakeRelay relay({.tls = true});
  const auto file = std::filesystem::temp_directory_path() / ("vardune-trust-" + std::to_string(relay.port()) + ".pem");
  std::ofstream(file) << relay.cert_pem();
  const char* old = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("SSL_CERT_FILE", file.string().c_str(), 1);
  Runtime rt(2);
  auto conn = rt.block_on(mux::connect(relay.ws_url(), std::nullopt, false));
  if (saved) ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
  else ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove(file);
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  rt.block_on(conn->mux->close());
}

}  // namespace
}  // namespace vardune::tls

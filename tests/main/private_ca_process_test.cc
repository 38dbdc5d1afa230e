// A relay whose certificate an authority of its owner's own signed. Naming that authority in
// SSL_CERT_FILE makes both of the program's TLS clients accept it, libcurl's (the server's API:
// `login`) and the relay connection's (`tcp`); without it both refuse it. libcurl did not read
// the variable, so `tcp` came online while `login` failed.
//
// A certificate that is refused is refused in the same words by both, saying why (expired, made
// for another name, from an authority this machine does not trust, self-signed) and what to do.
// `tcp` said only "certificate verify failed (SSL routines)" and `login` "error sending request
// for url (...): SSL certificate problem: ...". An SSL_CERT_FILE that cannot be read is named
// by both; the relay connection passed over it and then called the relay untrusted.
//
// On Windows the variables are read as Unicode and their files by this program: the relay
// connection read them in the ANSI code page, so an authority in a folder named 日本 was
// trusted by `login` and not by `tcp`, and one in SSL_CERT_DIR by neither.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/fake_api.h"
#include "support/fake_relay.h"
#include "support/local_service.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"

namespace vardune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDeviceToken = "device-token-1";
constexpr const char* kReadme = "(see \"Private certificate authorities\" in the README)";

fake::CaSignedCert signed_by_private_ca(const fake::CertShape& shape = {}) {
  auto made = fake::make_ca_signed_cert(shape);
  if (!made) throw std::runtime_error(made.error().to_string());
  return std::move(*made);
}

/// A path as the program reads it from the environment: UTF-8 on every system.
std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

/// The relay and the server's API, both over TLS with one certificate.
struct Server {
  Server(const std::string& cert_pem, const std::string& key_pem)
      : api({.cert_pem = cert_pem, .key_pem = key_pem}),
        relay({.tls = true, .cert_pem = cert_pem, .key_pem = key_pem, .token = kDeviceToken}) {
    api.serve_account("KEY");
  }
  testing::FakeApi api;
  fake::FakeRelay relay;
};

class PrivateCaProcessTest : public ::testing::Test {
 protected:
  /// `vardune login` against the server's API, with `env` (variables that name authorities).
  std::unique_ptr<fake::Child> login(Server& server, const std::string& run, const std::vector<std::string>& env) {
    return std::make_unique<fake::Child>(VARDUNE_BINARY, tmp_.path() / run,
                                         std::vector<std::string>{"login", "--token", "KEY", "--server", server.api.url()},
                                         env);
  }

  /// `vardune tcp` through the relay, linked by the environment, with `env` besides.
  std::unique_ptr<fake::Child> tcp(Server& server, const std::string& run, std::vector<std::string> env) {
    env.push_back("VARDUNE_SERVER=" + server.relay.url());
    env.push_back(std::string("VARDUNE_TOKEN=") + kDeviceToken);
    return std::make_unique<fake::Child>(VARDUNE_BINARY, tmp_.path() / run,
                                         std::vector<std::string>{"tcp", std::to_string(echo_.port()), "--plain"}, env);
  }

  /// Both clients trust the server with `env`: `login` links, `tcp` comes online.
  void expect_trusted(Server& server, const std::string& run, const std::vector<std::string>& env) {
    auto linked = login(server, run + "-login", env);
    EXPECT_EQ(linked->wait(), 0) << linked->err();
    EXPECT_EQ(linked->out(), "✓ Linked to Test relay as ada\n  Tunnels will be created under tunnels.test\n");

    auto online = tcp(server, run + "-tcp", env);
    EXPECT_TRUE(online->wait_for_output("Press Ctrl+C to stop.\n")) << online->out() << online->err();
    online->interrupt();
    EXPECT_EQ(online->wait(), 0) << online->err();
  }

  testing::LocalService echo_{testing::LocalService::Kind::kEcho};
  testing::TempDir tmp_{"private-ca"};
};

TEST_F(PrivateCaProcessTest, LoginTrustsTheAuthorityInSslCertFileAndNothingElse) {
  const fake::CaSignedCert cert = signed_by_private_ca();
  Server server(cert.cert_pem, cert.key_pem);
  auto trusted = login(server, "trusted", {"SSL_CERT_FILE=" + utf8(tmp_.write("ca.pem", cert.ca_pem))});
  EXPECT_EQ(trusted->wait(), 0) << trusted->err();
  EXPECT_EQ(trusted->out(), "✓ Linked to Test relay as ada\n  Tunnels will be created under tunnels.test\n");

  const std::size_t answered = server.api.requests().size();
  auto refused = login(server, "refused", {"SSL_CERT_FILE="});
  EXPECT_EQ(refused->wait(), 1) << refused->out();
  EXPECT_EQ(refused->err(),
            "✗ The certificate of \"127.0.0.1\" comes from an authority that this machine does not trust\n"
            "  If the authority is your own, name its certificate in `SSL_CERT_FILE` " +
                std::string(kReadme) + "\n");
  EXPECT_EQ(server.api.requests().size(), answered) << "a request got through the refused handshake";
}

TEST_F(PrivateCaProcessTest, TunnelTrustsTheAuthorityInSslCertFileAndNothingElse) {
  const fake::CaSignedCert cert = signed_by_private_ca();
  Server server(cert.cert_pem, cert.key_pem);
  auto refused = tcp(server, "refused", {"SSL_CERT_FILE="});
  EXPECT_EQ(refused->wait(), 1) << refused->out();
  EXPECT_EQ(refused->err(), "✗ Could not connect to " + server.relay.ws_url() +
                                ": The certificate of \"127.0.0.1\" comes from an authority that this machine does "
                                "not trust\n  If the authority is your own, name its certificate in `SSL_CERT_FILE` " +
                                kReadme + "\n");
  // The relay hears why: the client turned its certificate down.
  std::string refusal;
  EXPECT_TRUE(server.relay.log().wait_for(
      [&](const fake::RelayLog::Events& events) {
        for (const auto& e : events) {
          if (e.kind == fake::RelayEvent::Kind::kRejected) refusal = e.text;
        }
        return !refusal.empty();
      },
      60s));
  EXPECT_EQ(refusal, "TLS handshake failed: tlsv1 alert unknown ca (SSL routines)");
  EXPECT_TRUE(server.relay.log().handshakes().empty()) << "the relay was spoken to over a refused connection";

  auto trusted = tcp(server, "trusted", {"SSL_CERT_FILE=" + utf8(tmp_.write("ca.pem", cert.ca_pem))});
  ASSERT_TRUE(server.relay.wait_for_tunnel(nullptr, 60s)) << trusted->out() << trusted->err();
  EXPECT_TRUE(trusted->wait_for_output("Press Ctrl+C to stop.\n", 60s)) << trusted->out() << trusted->err();
  trusted->interrupt();
  EXPECT_EQ(trusted->wait(60s), 0) << trusted->err();
}

// Every refusal, from both clients: the reason in words and the next step under it.
TEST_F(PrivateCaProcessTest, BothClientsSayWhyACertificateIsRefused) {
  const fake::CaSignedCert other_authority = signed_by_private_ca();
  auto self_signed = fake::make_self_signed_cert();
  ASSERT_TRUE(self_signed) << self_signed.error().to_string();
  const std::string untrusted_hint =
      "If the authority is your own, name its certificate in `SSL_CERT_FILE` " + std::string(kReadme);
  struct Case {
    const char* why;
    fake::CaSignedCert cert;
    bool trust_its_authority;
    std::string sentence;
    std::string hint;
  };
  const Case cases[] = {
      {"signed by an authority that is not named", signed_by_private_ca(), false,
       "The certificate of \"127.0.0.1\" comes from an authority that this machine does not trust", untrusted_hint},
      {"self-signed", {"", self_signed->cert_pem, self_signed->key_pem}, false,
       "The certificate of \"127.0.0.1\" is self-signed: no authority that this machine trusts vouches for it",
       "To trust it, name the certificate itself in `SSL_CERT_FILE` " + std::string(kReadme)},
      {"expired", signed_by_private_ca(fake::expired_shape()), true, "The certificate of \"127.0.0.1\" has expired",
       "If this machine's date and time are right, the server's owner must renew the certificate"},
      {"not valid yet", signed_by_private_ca(fake::not_yet_valid_shape()), true,
       "The certificate of \"127.0.0.1\" is not valid yet", "Check this machine's date and time"},
      {"made for another name", signed_by_private_ca(fake::other_name_shape()), true,
       "The certificate of \"127.0.0.1\" is made for another name",
       "Use the server's address as its certificate names it"},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Server server(c.cert.cert_pem, c.cert.key_pem);
    // An authority is always named, so that the refusal is not for want of one.
    const std::string authority = c.trust_its_authority ? c.cert.ca_pem : other_authority.ca_pem;
    const std::vector<std::string> env = {
        "SSL_CERT_FILE=" + utf8(tmp_.write("ca-" + std::to_string(++run) + ".pem", authority))};

    auto linked = login(server, "login-" + std::to_string(run), env);
    EXPECT_EQ(linked->wait(), 1) << linked->out();
    EXPECT_EQ(linked->err(), "✗ " + c.sentence + "\n  " + c.hint + "\n");

    auto online = tcp(server, "tcp-" + std::to_string(run), env);
    EXPECT_EQ(online->wait(), 1) << online->out();
    EXPECT_EQ(online->err(), "✗ Could not connect to " + server.relay.ws_url() + ": " + c.sentence + "\n  " + c.hint + "\n");
    EXPECT_TRUE(server.relay.log().handshakes().empty()) << "the relay was spoken to over a refused connection";
  }
}

// A file of authorities that cannot be read is named, by both clients, before anything is sent;
// the relay connection passed over it and then found the relay untrusted.
TEST_F(PrivateCaProcessTest, AnUnreadableFileOfAuthoritiesIsNamed) {
  const fake::CaSignedCert cert = signed_by_private_ca();
  Server server(cert.cert_pem, cert.key_pem);
  struct Case {
    const char* why;
    fs::path file;
    std::string reason;
  };
  fs::create_directories(tmp_.path() / "a-folder.pem");
  const Case cases[] = {
      {"missing", tmp_.path() / "missing.pem", "No such file or directory"},
      {"a folder", tmp_.path() / "a-folder.pem", "Is a directory"},
      {"no certificate in it", tmp_.write("key-only.pem", cert.key_pem), "it holds no certificate in PEM form"},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string want = "Could not read the certificate authorities in \"" + utf8(c.file) +
                             "\", which SSL_CERT_FILE names: " + c.reason +
                             "\n  Set `SSL_CERT_FILE` to a PEM file of certificates, or unset it " + kReadme + "\n";
    const std::vector<std::string> env = {"SSL_CERT_FILE=" + utf8(c.file)};
    auto linked = login(server, "login-" + std::to_string(++run), env);
    EXPECT_EQ(linked->wait(), 1) << linked->out();
    EXPECT_EQ(linked->err(), "✗ " + want);
    auto online = tcp(server, "tcp-" + std::to_string(run), env);
    EXPECT_EQ(online->wait(), 1) << online->out();
    EXPECT_EQ(online->err(), "✗ " + want);
  }
  EXPECT_TRUE(server.api.requests().empty());
  EXPECT_TRUE(server.relay.log().handshakes().empty());
}

// An authority in a folder whose name is not in the ANSI code page, named by a file and by a
// folder of hashed names: both clients trust it.
TEST_F(PrivateCaProcessTest, AnAuthorityInAFolderNamedInAnyScriptIsTrusted) {
  const fake::CaSignedCert cert = signed_by_private_ca();
  Server server(cert.cert_pem, cert.key_pem);
  const fs::path folder = tmp_.path() / fs::path(u8"日本");
  testing::write_file(folder / "ca.pem", cert.ca_pem);
  testing::write_file(folder / u8"認証局" / fake::hashed_name(cert.ca_pem), cert.ca_pem);
  {
    SCOPED_TRACE("SSL_CERT_FILE");
    expect_trusted(server, "file", {"SSL_CERT_FILE=" + utf8(folder / "ca.pem")});
  }
  {
    SCOPED_TRACE("SSL_CERT_DIR");
    expect_trusted(server, "dir", {"SSL_CERT_FILE=", "SSL_CERT_DIR=" + utf8(folder / u8"認証局")});
  }
}

}  // namespace
}  // namespace vardune

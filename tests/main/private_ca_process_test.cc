// A relay whose certificate an authority of its owner's own signed. Naming that authority in
// SSL_CERT_FILE makes both of the program's TLS clients accept it, libcurl's (the server's API:
// `login`) and the relay connection's (`tcp`); without it both refuse it. libcurl did not read
// the variable, so `tcp` came online while `login` failed.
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

fake::CaSignedCert signed_by_private_ca() {
  auto made = fake::make_ca_signed_cert();
  if (!made) throw std::runtime_error(made.error().to_string());
  return std::move(*made);
}

class PrivateCaProcessTest : public ::testing::Test {
 protected:
  /// The home of one run, with the authority named or not.
  std::vector<std::string> env(bool trusted, std::vector<std::string> more = {}) const {
    more.push_back("SSL_CERT_FILE=" + (trusted ? ca_file_.string() : std::string()));
    return more;
  }

  const fake::CaSignedCert cert_ = signed_by_private_ca();
  testing::FakeApi api_{{.cert_pem = cert_.cert_pem, .key_pem = cert_.key_pem}};
  fake::FakeRelay relay_{{.tls = true, .cert_pem = cert_.cert_pem, .key_pem = cert_.key_pem, .token = kDeviceToken}};
  testing::TempDir tmp_{"private-ca"};
  const fs::path ca_file_ = tmp_.write("ca.pem", cert_.ca_pem);
};

TEST_F(PrivateCaProcessTest, LoginTrustsTheAuthorityInSslCertFileAndNothingElse) {
  api_.serve_account("KEY");
  fake::Child trusted(VARDUNE_BINARY, tmp_.path() / "trusted", {"login", "--token", "KEY", "--server", api_.url()},
                      env(true));
  EXPECT_EQ(trusted.wait(60s), 0) << trusted.err();
  EXPECT_EQ(trusted.out(), "✓ Linked to Test relay as ada\n  Tunnels will be created under tunnels.test\n");

  const std::size_t answered = api_.requests().size();
  fake::Child refused(VARDUNE_BINARY, tmp_.path() / "refused", {"login", "--token", "KEY", "--server", api_.url()},
                      env(false));
  EXPECT_EQ(refused.wait(60s), 1) << refused.out();
  EXPECT_EQ(refused.err(), "✗ error sending request for url (" + api_.url() +
                               "/@vardune/api/info): SSL certificate problem: unable to get local issuer certificate\n");
  EXPECT_EQ(api_.requests().size(), answered) << "a request got through the refused handshake";
}

TEST_F(PrivateCaProcessTest, TunnelTrustsTheAuthorityInSslCertFileAndNothingElse) {
  testing::LocalService echo(testing::LocalService::Kind::kEcho);
  const std::vector<std::string> linked = {"VARDUNE_SERVER=" + relay_.url(), std::string("VARDUNE_TOKEN=") + kDeviceToken};
  fake::Child refused(VARDUNE_BINARY, tmp_.path() / "refused", {"tcp", std::to_string(echo.port()), "--plain"},
                      env(false, linked));
  EXPECT_EQ(refused.wait(60s), 1) << refused.out();
  EXPECT_EQ(refused.err(), "✗ Could not connect to " + relay_.ws_url() + ": certificate verify failed (SSL routines)\n");
  // The relay hears why: the client turned its certificate down.
  std::string refusal;
  EXPECT_TRUE(relay_.log().wait_for(
      [&](const fake::RelayLog::Events& events) {
        for (const auto& e : events) {
          if (e.kind == fake::RelayEvent::Kind::kRejected) refusal = e.text;
        }
        return !refusal.empty();
      },
      60s));
  EXPECT_EQ(refusal, "TLS handshake failed: tlsv1 alert unknown ca (SSL routines)");
  EXPECT_TRUE(relay_.log().handshakes().empty()) << "the relay was spoken to over a refused connection";

  fake::Child trusted(VARDUNE_BINARY, tmp_.path() / "trusted", {"tcp", std::to_string(echo.port()), "--plain"},
                      env(true, linked));
  ASSERT_TRUE(relay_.wait_for_tunnel(nullptr, 60s)) << trusted.out() << trusted.err();
  EXPECT_TRUE(trusted.wait_for_output("Press Ctrl+C to stop.\n", 60s)) << trusted.out() << trusted.err();
  trusted.interrupt();
  EXPECT_EQ(trusted.wait(60s), 0) << trusted.err();
}

}  // namespace
}  // namespace vardune

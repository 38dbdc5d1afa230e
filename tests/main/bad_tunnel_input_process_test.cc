// A tunnel whose options cannot work is refused by the real program before it contacts anything:
// port 0, an unknown forwarding style, an allowed or blocked network that is none, an empty
// password. They used to reach the relay, which refused them only after the tunnel had
// connected (or, for port 0, published a tunnel that reached no service). The fake relay and
// the fake API log every connection.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/fake_api.h"
#include "support/fake_relay.h"
#include "support/process_run.h"
#include "support/temp_dir.h"

namespace vardune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kNoNetwork = " is not an IP address or range (such as 203.0.113.5 or 10.0.0.0/8)";

TEST(BadTunnelInputProcessTest, IsRefusedBeforeAnythingIsSent) {
  fake::FakeRelay relay;
  testing::FakeApi api;
  testing::TempDir tmp("bad-input");
  const fs::path manifest = tmp.path() / "tunnels.yml";
  const struct Case {
    std::vector<std::string> args;
    std::string manifest;  // written to `manifest` for `start --config`
    std::string err;
    const char* why;
  } cases[] = {
      {{"http", "0"}, "", "✗ Invalid port in \"0\": use a port from 1 to 65535\n", "http 0"},
      {{"tcp", "localhost:0"}, "", "✗ Invalid port in \"localhost:0\": use a port from 1 to 65535\n", "tcp to port 0"},
      {{"http", "3000", "--mode", "domain"}, "",
       "✗ \"domain\" is not a forwarding style: use --mode path or --mode subdomain\n", "an unknown --mode"},
      {{"serve", ".", "--mode", "x"}, "", "✗ \"x\" is not a forwarding style: use --mode path or --mode subdomain\n",
       "serve's --mode"},
      {{"http", "3000", "--allow", "office-lan"}, "", "✗ \"office-lan\"" + std::string(kNoNetwork) + "\n",
       "an --allow that is no network"},
      {{"tcp", "5432", "--block-ip", "10.0.0.0/99"}, "", "✗ \"10.0.0.0/99\"" + std::string(kNoNetwork) + "\n",
       "a --block-ip that is none"},
      {{"http", "3000", "--password", ""}, "", "✗ The password is empty: give one, or leave the password out\n",
       "an empty --password"},
      {{"serve", ".", "--password="}, "", "✗ The password is empty: give one, or leave the password out\n",
       "an empty --password= before another option (--plain was taken as the password)"},
      {{"start", "--config", manifest.string()}, "tunnels:\n  web:\n    http: 3000\n    password: ''\n",
       "✗ web: The password is empty: give one, or leave the password out\n", "an empty password in the manifest"},
      {{"start", "--config", manifest.string()}, "tunnels:\n  web:\n    http: 3000\n    allow: [office-lan]\n",
       "✗ web: \"office-lan\"" + std::string(kNoNetwork) + "\n", "an allow in the manifest"},
      {{"start", "--config", manifest.string()}, "tunnels:\n  a:\n    http: 3000\n  b:\n    tcp: 0\n",
       "✗ Invalid port in \"0\": use a port from 1 to 65535\n", "port 0 in the manifest stops every tunnel"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path home = tmp.path() / std::to_string(n++);
    if (!c.manifest.empty()) testing::write_file(manifest, c.manifest);
    std::vector<std::string> args = c.args;
    if (args.front() != "start") args.push_back("--plain");
    fake::Child vardune(VARDUNE_BINARY, home, args,
                        {"XDG_CONFIG_HOME=" + (home / "config").string(), "APPDATA=" + (home / "config").string(),
                         "VARDUNE_SERVER=" + relay.url(), "VARDUNE_TOKEN=tok", "VARDUNE_RELEASE_URL=" + api.url()});
    // A refusal comes at once; a program that took the input would connect, and run on.
    EXPECT_EQ(vardune.wait(60s), 1) << vardune.out() << vardune.err();
    EXPECT_EQ(vardune.out(), "");
    EXPECT_EQ(vardune.err(), c.err);
  }
  EXPECT_TRUE(relay.log().events().empty()) << relay.log().events().front().text;
  EXPECT_TRUE(api.requests().empty()) << api.requests().front().path;
}

}  // namespace
}  // namespace vardune

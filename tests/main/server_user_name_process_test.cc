// A server URL with a user name before "@" ("http://relay.example.com-login@127.0.0.1:PORT")
// names one host and reaches another, and one of another scheme ("ftp://", "HTTP://" before the
// scheme was read without regard to case) was once taken as a host name under https://. The
// real program refuses both wherever it takes a server in: nothing reaches the host (the fake
// API and the fake relay log every connection) and nothing is stored.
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

constexpr std::string_view kDisguise = "relay.example.com-login-secure";
constexpr std::string_view kShareCode = "db-abcdefghijklmnopqrstuvwxyz";

std::string host_of(const std::string& url) { return url.substr(url.find("://") + 3); }

std::string refusal(const std::string& contacted) {
  return "✗ That URL carries a user name before \"@\": it would connect to " + contacted +
         ". No vardune server needs one, so the URL is refused\n";
}

std::string scheme_refusal(const std::string& scheme) {
  return "✗ That URL begins with \"" + scheme + "\": a vardune server is reached over https:// or http://\n";
}

constexpr std::string_view kStoredHint =
    "  It comes from the settings: replace it with `vardune config set server-url <url>`\n";
constexpr std::string_view kEnvHint = "  It comes from VARDUNE_SERVER: set that to your server's URL, or unset it\n";

class ServerUserNameProcessTest : public ::testing::Test {
 protected:
  /// The API's or the relay's address behind the disguise.
  std::string disguised(const std::string& url) const { return "http://" + std::string(kDisguise) + "@" + host_of(url); }

  /// Runs every command that takes a server in, with `bad(url)` in place of the API's or the
  /// relay's URL, and checks that each fails with `refusal(host)` (and the hint of where the
  /// server came from), sends nothing and stores nothing.
  template <class Bad, class Refusal>
  void every_way_in_refuses(Bad bad, Refusal refusal) {
    const std::string api = host_of(api_.url());
    const std::string relay = host_of(relay_.url());
    const struct Case {
      std::vector<std::string> args;
      std::vector<std::string> env;
      std::string stored;  // the settings' server_url, stored with a device token; empty: no settings
      std::string err;
      const char* why;
    } cases[] = {
        {{"login", "--token", "KEY", "--server", bad(api_.url())}, {}, "", refusal(api), "an API key and --server"},
        {{"login", "--server", bad(api_.url())}, {}, "", refusal(api), "the browser login's --server"},
        {{"config", "set", "server-url", bad(api_.url())}, {}, "", refusal(api), "config set"},
        {{"tcp", "9", "--plain"}, {"VARDUNE_SERVER=" + bad(relay_.url()), "VARDUNE_TOKEN=tok"}, "",
         refusal(relay) + std::string(kEnvHint), "a tunnel with VARDUNE_SERVER"},
        {{"ls"}, {"VARDUNE_SERVER=" + bad(api_.url()), "VARDUNE_TOKEN=tok"}, "",
         refusal(api) + std::string(kEnvHint), "ls with VARDUNE_SERVER"},
        {{"login", "--token", "KEY"}, {"VARDUNE_SERVER=" + bad(api_.url())}, "",
         refusal(api) + std::string(kEnvHint), "an API key to VARDUNE_SERVER"},
        {{"connect", std::string(kShareCode), "--server", bad(relay_.url())}, {}, "", refusal(relay),
         "connect's --server"},
        {{"tcp", "9", "--plain"}, {}, bad(relay_.url()), refusal(relay) + std::string(kStoredHint),
         "a tunnel with the stored server"},
        {{"ls"}, {}, bad(api_.url()), refusal(api) + std::string(kStoredHint), "ls with the stored server"},
        {{"login", "--token", "KEY"}, {}, bad(api_.url()), refusal(api) + std::string(kStoredHint),
         "an API key to the stored server"},
        {{"connect", std::string(kShareCode)}, {}, bad(relay_.url()), refusal(relay) + std::string(kStoredHint),
         "connect with the stored server"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.why);
      const fs::path home = tmp_.path() / std::to_string(runs_++);
      const fs::path settings = home / "config" / "vardune" / "config.json";
      std::string before;
      if (!c.stored.empty()) {
        before = R"({"server_url": ")" + c.stored + R"(", "device_token": "tok"})";
        testing::write_file(settings, before);
      }
      std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (home / "config").string(),
                                      "APPDATA=" + (home / "config").string()};
      env.insert(env.end(), c.env.begin(), c.env.end());
      fake::Child vardune(VARDUNE_BINARY, home, c.args, env);
      // A refusal comes at once; a program that took the server would connect, and run on.
      EXPECT_EQ(vardune.wait(60s), 1) << vardune.out() << vardune.err();
      EXPECT_EQ(vardune.out(), "");
      EXPECT_EQ(vardune.err(), c.err);
      if (c.stored.empty()) {
        EXPECT_FALSE(fs::exists(settings)) << testing::read_all(settings);
      } else {
        EXPECT_EQ(testing::read_all(settings), before) << "the settings stay as they were";
      }
    }
    EXPECT_TRUE(api_.requests().empty()) << api_.requests().front().path;
    EXPECT_TRUE(relay_.log().events().empty()) << relay_.log().events().front().text;
  }

  fake::FakeRelay relay_;
  testing::FakeApi api_;
  testing::TempDir tmp_{"user-name"};
  int runs_ = 0;
};

TEST_F(ServerUserNameProcessTest, EveryWayInRefusesItAndNothingReachesTheHiddenHost) {
  every_way_in_refuses([this](const std::string& url) { return disguised(url); }, refusal);
}

// "ftp://127.0.0.1:PORT" was stored and used as "https://ftp://127.0.0.1:PORT".
TEST_F(ServerUserNameProcessTest, EveryWayInRefusesAnotherScheme) {
  every_way_in_refuses([](const std::string& url) { return "ftp://" + host_of(url); },
                       [](const std::string&) { return scheme_refusal("ftp://"); });
}

}  // namespace
}  // namespace vardune

// What the link page says when a link fails. Each failure is met for real (the HTTP client's URL
// parser, a plain-http server asked for https, servers that stay silent, a closed port, an answer
// that breaks off) and turned into the page's text; then once through the window's own jobs.
#include "gui/pages/link_failure.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "api/api.h"
#include "api/client.h"
#include "base/runtime.h"
#include "gui/state_fixture.h"
#include "gui/task_spawner.h"
#include "support/closed_port.h"
#include "support/eventually.h"
#include "support/fake_api.h"
#include "support/local_service.h"
#include "support/mute_server.h"
#include "support/settings_home.h"

namespace vardune::gui {
namespace {

using namespace std::chrono_literals;
using vardune::testing::ApiReply;
using vardune::testing::FakeApi;

// A bound far below the client's own, so that a silent server is given up on soon; the verdict
// does not depend on it, since that server never answers.
constexpr api::ApiTimeouts kShortBounds{.connect = 300ms, .total = 300ms};

class LinkFailureTest : public ::testing::Test {
 protected:
  // Why asking `server`'s /info (with `token`) fails, as the link jobs meet it.
  Error failure(const std::string& server, std::optional<std::string> token = std::nullopt,
                api::ApiTimeouts bounds = {}) {
    auto client = api::ApiClient::create(server, std::move(token), false, bounds);
    if (!client) return client.error();
    Result<api::ServerInfo> info = runtime_.block_on(api::server_info(*client));
    EXPECT_FALSE(info.ok()) << server << " answered";
    return info ? Error("answered") : info.error();
  }

  Runtime runtime_{2};
};

TEST_F(LinkFailureTest, AnAddressThatCannotBeARequestSaysWhatIsWrongWithIt) {
  const struct {
    std::string server;
    std::string said;
    const char* why;
  } cases[] = {
      {"https://relay.test:99999", "its port must be a number up to 65535", "a port past the last one"},
      {"https://relay.test:80a", "its port must be a number up to 65535", "letters in the port"},
      {"https://:8080", "it names no host", "a port without a host"},
      {"https://rel ay.test", "its host name holds a blank or a character that host names cannot have",
       "a blank in the host"},
      {"https://[::1", "its IPv6 address is not valid", "an address without its closing bracket"},
      {"https://relay.test/a b", "its path holds a blank or a control character", "a blank after the host"},
      {"https:////relay.test", "it has too many slashes after the scheme", "a slash too many"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_failure_text(failure(c.server)), "The server URL is not a valid address: " + c.said) << c.why;
  }
  // A request that cannot be made for another reason is not blamed on the address.
  EXPECT_EQ(link_failure_text(failure("https://relay.test", "k\n1")),
            "Could not prepare the request to the server: the token holds a control character, so it cannot be "
            "sent in a header");
}

TEST_F(LinkFailureTest, AServerThatCannotBeReachedIsNamedWithTheNextStep) {
  vardune::testing::TcpService plain(vardune::testing::http_bad_request);
  vardune::testing::MuteServer mute;
  vardune::testing::ClosedPort closed;
  FakeApi cut;
  cut.on("/info", ApiReply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"name\""});
  const std::string plain_host = "127.0.0.1:" + std::to_string(plain.port());
  const std::string mute_host = "127.0.0.1:" + std::to_string(mute.port());
  const std::string closed_host = "127.0.0.1:" + std::to_string(closed.port());
  const std::string cut_host = "127.0.0.1:" + std::to_string(cut.port());
  const struct {
    std::string server;
    api::ApiTimeouts bounds;
    std::string want;
    bool whole;  // else: `want` begins the text (the rest is the system's or the library's)
    const char* why;
  } cases[] = {
      {"https://" + plain_host, {},
       "The server at " + plain_host + " did not answer over https.\nThe server may speak plain http: try http://" +
           plain_host,
       true, "https typed for a server that speaks plain http"},
      {"http://" + mute_host, kShortBounds,
       "The server at " + mute_host + " does not answer (no complete answer within 300 ms)", true,
       "accepted, then silent"},
      {"https://" + mute_host, kShortBounds,
       "The server at " + mute_host + " does not answer (could not connect within 300 ms)", true,
       "no TLS handshake ever"},
      {"http://" + closed_host, {},
       "Nothing answers at " + closed_host + ".\nCheck the port in the server URL, and that the server is running", true,
       "nothing listens: said in words, not in the system's (it was \"Failed to connect to ...: Couldn't connect to "
       "server\")"},
      {"http://" + cut_host, {}, "The server at " + cut_host + " broke off its answer: ", false,
       "an answer shorter than its length"},
  };
  for (const auto& c : cases) {
    const std::string text = link_failure_text(failure(c.server, std::nullopt, c.bounds));
    if (c.whole) {
      EXPECT_EQ(text, c.want) << c.why;
    } else {
      EXPECT_TRUE(text.starts_with(c.want)) << c.why << ": " << text;
    }
  }
}

// Where nothing answers, the port is named too, the scheme's own where the URL gives none: a
// server typed without its port is the usual cause.
TEST(LinkFailureTexts, NothingAnswersNamesTheHostAndThePortTried) {
  const struct {
    std::string url;
    std::string named;
    const char* why;
  } cases[] = {
      {"https://relay.test/info", "relay.test:443", "https without a port"},
      {"http://relay.test/info", "relay.test:80", "http without a port"},
      {"http://relay.test:8080/info", "relay.test:8080", "the port typed"},
      {"https://[::1]/info", "[::1]:443", "an IPv6 address without a port"},
      {"https://[::1]:8443/info", "[::1]:8443", "an IPv6 address with its port"},
  };
  for (const auto& c : cases) {
    const Error refused("error sending request for url (" + c.url + ")",
                        Error("Failed to connect to relay.test port 443 after 0 ms: Couldn't connect to server"));
    EXPECT_EQ(link_failure_text(refused),
              "Nothing answers at " + c.named + ".\nCheck the port in the server URL, and that the server is running")
        << c.why;
  }
}

TEST_F(LinkFailureTest, TheServersOwnAnswerAndOtherFailuresStandAsTheyAre) {
  FakeApi other;
  other.on("/info", ApiReply{404, "no"});
  EXPECT_EQ(link_failure_text(failure(other.url())), "Server did not answer like a vardune server (404 Not Found)");
  EXPECT_EQ(link_failure_text(Error("Could not save the settings", Error("Permission denied"))),
            "Could not save the settings: Permission denied");
  EXPECT_EQ(link_failure_text(Error("The relay refused").with_hint("Try later")), "The relay refused.\nTry later")
      << "a next step always follows, after a full stop";
}

// The page itself, as the window runs it: both ways of linking show the same sentence.
TEST(LinkPageFailureTest, BothWaysOfLinkingShowTheSentenceOnThePage) {
  vardune::testing::SettingsHome home;
  home.write_config("{}");
  vardune::testing::TcpService plain(vardune::testing::http_bad_request);
  const std::string host = "127.0.0.1:" + std::to_string(plain.port());
  const std::string want =
      "The server at " + host + " did not answer over https.\nThe server may speak plain http: try http://" + host;

  Runtime rt(2);
  JobOptions options;
  options.login_poll = 10ms;
  struct Running : Spawner {
    explicit Running(Runtime& rt, JobOptions o) : inner(rt.executor(), std::move(o)) {}
    void spawn(Job job, Reporter out) override { tasks.push_back(inner.start(std::move(job), std::move(out))); }
    TaskSpawner inner;
    std::vector<Task> tasks;
  };
  auto spawner = std::make_shared<Running>(rt, options);
  std::mutex lock;
  std::condition_variable woken;
  int wakes = 0;
  RepaintHandle repaint;
  repaint.set([&] {
    std::lock_guard hold(lock);
    ++wakes;
    woken.notify_all();
  });
  AppState state(spawner, repaint);
  testing::RecordingEffects effects;
  auto failed_with = [&]() -> std::optional<std::string> {
    for (;;) {
      int seen;
      {
        std::lock_guard hold(lock);
        seen = wakes;
      }
      state.drain_results(effects);
      if (const auto* failed = state.login_state.get<LoginState::Failed>()) return failed->error;
      std::unique_lock hold(lock);
      if (!woken.wait_for(hold, 20s, [&] { return wakes != seen; })) return std::nullopt;
    }
  };

  for (const bool with_key : {true, false}) {
    state.login_with_key = with_key;
    state.login_server = "https://" + host;
    state.login_key = "tok";
    state.login_state = LoginState::Form{};
    if (with_key) {
      state.spawn(job::LinkWithKey{.server = state.login_server, .key = "tok", .accept_invalid_certs = false});
    } else {
      state.start_device_login(state.login_server, false);
    }
    EXPECT_EQ(failed_with(), want) << (with_key ? "with a key" : "in the browser");
  }
  state.stop_all();
  for (auto& task : spawner->tasks) {
    EXPECT_TRUE(vardune::testing::eventually([&] { return task.finished(); }, 20s)) << "a job did not end";
  }
}

}  // namespace
}  // namespace vardune::gui

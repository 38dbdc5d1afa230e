// Linking, unlinking and the browser login against the fake server API, each test with a
// settings folder of its own.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "auth/device_login.h"
#include "auth/link.h"
#include "base/runtime.h"
#include "config/config.h"
#include "support/closed_port.h"
#include "support/fake_api.h"
#include "support/scoped_env.h"
#include "support/settings_home.h"
#include "support/test_env.h"
#include "support/tls_cert.h"

namespace vardune::auth {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::ApiReply;
using testing::FakeApi;
using namespace std::chrono_literals;

// Each test gets its own settings home, so config::save and config::load work on a fresh file. It
// also gets a fake server API and a two-thread runtime on which the coroutines under test are run
// to completion.
class LinkTest : public ::testing::Test {
 protected:
  testing::SettingsHome home_;
  // Tests change it; it is put back after each.
  testing::ScopedEnv hostname_{"HOSTNAME", std::getenv("HOSTNAME")};

  fs::path file() const { return home_.config_file(); }
  // Reads the config file as raw bytes, so a test can prove that a failed attempt left it byte for
  // byte as it was, not just equal after parsing.
  std::string file_bytes() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  /// A stored configuration that linking must keep, apart from the two fields it sets.
  void store_previous() {
    config::Config c;
    c.server_url = "https://old.example";
    c.device_token = "old-token";
    c.update_checked_at = 42;
    c.update_latest = "v1.0.0";
    // An ASSERT in a void helper only returns from the helper; the calling test goes on even when
    // the save failed.
    ASSERT_TRUE(config::save(c).ok());
  }
  template <class T>
  T run(asio::awaitable<T> work) {
    // block_on drives the awaitable on runtime_ and hands its value back on the calling thread.
    return runtime_.block_on(std::move(work));
  }

  FakeApi api_;
  // Declared last, runtime_ is destroyed first, before api_ and home_.
  Runtime runtime_{2};
};

TEST_F(LinkTest, KeyLinkStoresServerAndKey) {
  store_previous();
  api_.serve_account("key-1");
  // The URL is passed with a leading space and two trailing slashes. The stored URL must still
  // equal api_.url(), so both are stripped before the URL is used and saved.
  Result<LinkResult> linked = run(link_with_key(" " + api_.url() + "// ", "key-1", false));
  ASSERT_TRUE(linked.ok()) << linked.error().to_string();
  EXPECT_EQ(linked->info.name, "Test relay");
  EXPECT_EQ(linked->me.username, "ada");
  config::Config c = *config::load();
  EXPECT_EQ(c.server_url, api_.url());
  EXPECT_EQ(c.device_token, "key-1");
  // The update fields written by store_previous survive the link.
  EXPECT_EQ(c.update_checked_at, 42u);
  EXPECT_EQ(c.update_latest, "v1.0.0");
  EXPECT_EQ(api_.requests("/whoami").at(0).authorization, "Bearer key-1");
}

// Four failures run in a row against one stored config. The final byte comparison shows that none
// of them wrote.
TEST_F(LinkTest, FailedLinksLeaveTheFileAsItWas) {
  store_previous();
  const std::string before = file_bytes();
  api_.serve_account("good");

  // Only "good" is served, so "bad" is refused. A key refusal speaks of the token; an invite
  // refusal says the link is spent and adds a hint.
  Result<LinkResult> refused = run(link_with_key(api_.url(), "bad", false));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "The server did not accept that token");

  Result<LinkResult> invite = run(link_with_invite(InviteLink{api_.url(), "bad"}, false));
  ASSERT_FALSE(invite.ok());
  EXPECT_EQ(invite.error().to_string(), "That invite link is not valid any more");
  EXPECT_EQ(invite.error().hint(), "Ask for a new invite link");

  // The request count is read before the empty-token invite. Comparing it afterwards shows the
  // invite was refused before any request went out.
  const std::size_t sent = api_.requests().size();
  Result<LinkResult> empty = run(link_with_invite(InviteLink{api_.url(), ""}, false));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().to_string(), "That invite link carries no token");
  EXPECT_EQ(api_.requests().size(), sent) << "an empty invite token sends nothing";

  // With /info answering 502, even the accepted token fails. The server check comes first and
  // reports the status with its reason phrase.
  api_.on("/info", ApiReply{502, ""});
  Result<LinkResult> not_relay = run(link_with_key(api_.url(), "good", false));
  ASSERT_FALSE(not_relay.ok());
  EXPECT_EQ(not_relay.error().to_string(), "Server did not answer like a vardune server (502 Bad Gateway)");

  EXPECT_EQ(file_bytes(), before);
}

// Only the server's own refusal of the token means that the invite is spent. A server that
// cannot be reached, whose certificate is not trusted, or that fails says so, as it would to a
// key: the invite may still be good, and the user can act on the real reason.
TEST_F(LinkTest, AnInviteThatFailsSaysTheRealReason) {
  store_previous();
  const std::string before = file_bytes();
  // Message and hint are joined with " / " just as text() joins them, so a case compares both at
  // once. When the hint is empty, the text ends in " / ".
  const std::string kSpent = "That invite link is not valid any more / Ask for a new invite link";
  // The HTTP client says how long its connection attempt took ("after 13 ms"), which differs
  // between two tries (under wine by several ms): compared without the figure.
  auto text = [](const Result<LinkResult>& r) {
    // A success becomes "linked" so the closing check can compare it as text.
    if (r.ok()) return std::string("linked");
    return std::regex_replace(r.error().to_string() + " / " + r.error().hint(), std::regex(" after [0-9]+ ms"),
                              " after N ms");
  };

  // ClosedPort supplies a local port with no listener, for the case where the connection is
  // refused.
  testing::ClosedPort closed;
  const std::string nobody = "http://127.0.0.1:" + std::to_string(closed.port());
  // untrusted serves TLS with a freshly made self-signed certificate, so the handshake fails
  // unless the last argument of link_with_invite accepts any certificate.
  auto cert = fake::make_self_signed_cert();
  ASSERT_TRUE(cert.ok()) << cert.error().to_string();
  FakeApi untrusted({.cert_pem = cert->cert_pem, .key_pem = cert->key_pem});
  untrusted.serve_account("inv");

  const struct Case {
    std::string server;
    std::optional<ApiReply> info;    // what /info answers; nothing: an account's server
    std::optional<ApiReply> whoami;  // what /whoami answers; nothing: 401 but for "good"
    std::string expected;            // empty: the key link's own error
    const char* why;
  } cases[] = {
      {api_.url(), std::nullopt, std::nullopt, kSpent, "the token is refused (401)"},
      {api_.url(), std::nullopt, ApiReply{403, ""}, kSpent, "forbidden"},
      {api_.url(), std::nullopt, ApiReply{410, ""}, kSpent, "gone"},
      {api_.url(), std::nullopt, ApiReply{500, ""}, "Unexpected response from server: 500 / ",
       "the server fails: no word about the invite"},
      {api_.url(), ApiReply{502, ""}, std::nullopt,
       "Server did not answer like a vardune server (502 Bad Gateway) / ", "no vardune server there"},
      {api_.url(), std::nullopt, ApiReply{.raw = ""}, "", "the connection ends without an answer"},
      {nobody, std::nullopt, std::nullopt, "", "nothing listens"},
      {untrusted.url(), std::nullopt, std::nullopt, "", "a certificate this machine does not trust"},
  };
  // serve_account is called anew each round, before the case's own overrides, so every case starts
  // from the same account server.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    api_.serve_account("good");
    if (c.info) api_.on("/info", *c.info);
    if (c.whoami) api_.on("/whoami", *c.whoami);
    const std::string invite = text(run(link_with_invite(InviteLink{c.server, "inv"}, false)));
    // An empty expectation means no fixed text. The invite's error must read exactly as a key link
    // would with the same server and token, and must not call the invite spent.
    if (!c.expected.empty()) {
      EXPECT_EQ(invite, c.expected);
    } else {
      EXPECT_EQ(invite, text(run(link_with_key(c.server, "inv", false)))) << "the same words as for a key";
      EXPECT_EQ(invite.find("not valid any more"), std::string::npos) << invite;
    }
    // Checked after every case, so a failing case is named by its trace.
    EXPECT_EQ(file_bytes(), before);
  }
  EXPECT_EQ(untrusted.requests().size(), 0u) << "no request crosses a refused handshake";
  // Taking any certificate, the same invite links the device: it was good all along.
  EXPECT_EQ(text(run(link_with_invite(InviteLink{untrusted.url(), "inv"}, true))), "linked");
}

// On success the invite token itself becomes the stored device token.
TEST_F(LinkTest, InviteLinkStoresItsToken) {
  api_.serve_account("inv");
  Result<LinkResult> linked = run(link_with_invite(InviteLink{api_.url(), "inv"}, false));
  ASSERT_TRUE(linked.ok()) << linked.error().to_string();
  EXPECT_EQ(config::load()->device_token, "inv");
}

// unlink returns whether a token was removed. With no file, it returns false and creates none.
// With a stored config, it clears only device_token, keeps server_url, and a second call returns
// false again.
TEST_F(LinkTest, UnlinkRemovesOnlyTheToken) {
  EXPECT_FALSE(*unlink()) << "nothing stored";
  EXPECT_FALSE(fs::exists(file())) << "nothing written";
  store_previous();
  EXPECT_TRUE(*unlink());
  config::Config c = *config::load();
  EXPECT_EQ(c.device_token, std::nullopt);
  EXPECT_EQ(c.server_url, "https://old.example");
  EXPECT_FALSE(*unlink());
}

// --- browser login ------------------------------------------------------------------------------

constexpr auto kFast = 20ms;

// Holds device_login's final status and every event it sent, drained after the run has ended.
struct Login {
  Status status;
  std::vector<LoginEvent> events;
};

// Gives a full login its default answers: server info, a device code "ABCD" with poll token
// "poll-1", and a /whoami reply tied to "Bearer dev-token", the token that approving polls return.
// Other tokens are refused there.
class DeviceLoginTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    api_.on("/info", ApiReply{200, std::string(testing::kTestServerInfo)});
    api_.on("/auth/device/create", ApiReply{200, R"({"code":"ABCD","pollToken":"poll-1","handoffUrl":"http://approve"})"});
    api_.on("/whoami", ApiReply{200, R"({"username":"ada"})", "Bearer dev-token"});
  }

  // Runs device_login to its end with kFast as the poll wait. stop_first sets the stop before the
  // run. keep_stop, when given, receives a copy of the stop sender after the run.
  Login login(std::string server, std::optional<signals::StopSender>* keep_stop = nullptr, bool stop_first = false) {
    auto [tx, rx] = unbounded_channel<LoginEvent>();
    auto [stop_tx, stop] = signals::stop_signal();
    if (stop_first) stop_tx.set();
    Status status = run(device_login(std::move(server), false, std::move(tx), std::move(stop), kFast));
    if (keep_stop) keep_stop->emplace(stop_tx);
    Login out{std::move(status), {}};
    while (auto e = rx.try_recv()) out.events.push_back(std::move(*e));
    return out;
  }
};

// Three pending polls, then an authorized one: four polls in all, each at least kFast after the
// request before it. HOSTNAME carries a trailing space to show the client name is sent as is.
TEST_F(DeviceLoginTest, ApprovedAfterPendingPolls) {
  api_.on("/auth/device/poll", {ApiReply{200, R"({"status":"pending"})"}, ApiReply{200, R"({"status":"pending"})"},
                                ApiReply{200, R"({"status":"pending"})"},
                                ApiReply{200, R"({"status":"authorized","token":"dev-token"})"}});
  ::setenv("HOSTNAME", "box-7 ", 1);
  // The trailing slash is dropped: the Linked event and the saved config both carry api_.url()
  // without it.
  Login r = login(api_.url() + "/");
  ASSERT_TRUE(r.status.ok()) << r.status.error().to_string();

  // Exactly two events: Approve with the code and handoff URL, then Linked once the token is
  // confirmed.
  ASSERT_EQ(r.events.size(), 2u);
  const auto& approve = std::get<LoginEvent::Approve>(r.events[0].value);
  EXPECT_EQ(approve.code, "ABCD");
  EXPECT_EQ(approve.url, "http://approve");
  const auto& linked = std::get<LoginEvent::Linked>(r.events[1].value);
  EXPECT_EQ(linked.server, api_.url());
  EXPECT_EQ(linked.info.baseDomain, "tunnels.test");

  const auto polls = api_.requests("/auth/device/poll");
  ASSERT_EQ(polls.size(), 4u);
  for (const auto& p : polls) EXPECT_EQ(p.body, R"({"pollToken":"poll-1"})");
  const auto create = api_.requests("/auth/device/create");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].body, R"({"client":"box-7 "})") << "the host name goes untrimmed";
  EXPECT_GE(polls[0].at - create[0].at, kFast);
  for (std::size_t i = 1; i < polls.size(); ++i) EXPECT_GE(polls[i].at - polls[i - 1].at, kFast) << "poll " << i;
  // One /whoami call checks the new token before it is saved.
  EXPECT_EQ(api_.requests("/whoami").size(), 1u);

  config::Config c = *config::load();
  EXPECT_EQ(c.server_url, api_.url());
  EXPECT_EQ(c.device_token, "dev-token");
}

// Every row ends the login with an error and exactly one Approve event, and writes no config file.
// The status is compared case by case: "Authorized" counts as not approved. A failed poll after a
// pending one is not retried. A token that /whoami refuses gives the not-linked message.
TEST_F(DeviceLoginTest, EndingsWithoutALink) {
  const struct {
    std::vector<ApiReply> polls;
    std::string expected;
    const char* reason;
  } cases[] = {
      {{{200, R"({"status":"authorized","token":null})"}}, "Approved but no token was returned", "no token"},
      {{{200, R"({"status":"expired"})"}}, "The code expired or was denied. Run `vardune login` again", "expired"},
      {{{200, R"({"status":""})"}}, "The code expired or was denied. Run `vardune login` again", "empty status"},
      {{{200, R"({"status":"Authorized","token":"t"})"}}, "The code expired or was denied. Run `vardune login` again",
       "status compared with case"},
      {{{200, R"({"status":"pending"})"}, {500, ""}}, "Could not check the login (500 Internal Server Error)",
       "a failed poll after a pending one ends the login"},
      {{{200, R"({"status":"authorized","token":"wrong"})"}},
       "This device is not linked any more. Run `vardune login`", "the new token is refused by /whoami"},
  };
  for (const auto& c : cases) {
    // A list of replies is answered in turn, one per poll.
    api_.on("/auth/device/poll", c.polls);
    Login r = login(api_.url());
    ASSERT_FALSE(r.status.ok()) << c.reason;
    EXPECT_EQ(r.status.error().to_string(), c.expected) << c.reason;
    ASSERT_EQ(r.events.size(), 1u) << c.reason;
    EXPECT_TRUE(std::holds_alternative<LoginEvent::Approve>(r.events[0].value)) << c.reason;
    EXPECT_FALSE(fs::exists(file())) << c.reason;
  }
}

// A refused create ends the login before any event, since Approve needs a code. A failed /info
// ends it before create is tried.
TEST_F(DeviceLoginTest, RefusedBeforeApproval) {
  api_.on("/auth/device/create", ApiReply{404, ""});
  Login r = login(api_.url());
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().to_string(), "Could not start the login (404 Not Found)");
  EXPECT_TRUE(r.events.empty());

  api_.on("/info", ApiReply{500, ""});
  r = login(api_.url());
  EXPECT_EQ(r.status.error().to_string(), "Server did not answer like a vardune server (500 Internal Server Error)");
  // The one create counted is the 404 request from the first half of the test.
  EXPECT_EQ(api_.requests("/auth/device/create").size(), 1u) << "no create after a failed server check";
}

// With the stop already set, the code is still created and Approve sent. The login then ends
// successfully at its first wait, with no poll and no saved token: a stop is not a failure.
TEST_F(DeviceLoginTest, StopAlreadySetEndsAtTheFirstWait) {
  api_.on("/auth/device/poll", ApiReply{200, R"({"status":"authorized","token":"dev-token"})"});
  Login r = login(api_.url(), nullptr, true);
  ASSERT_TRUE(r.status.ok());
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<LoginEvent::Approve>(r.events[0].value));
  EXPECT_TRUE(api_.requests("/auth/device/poll").empty());
  EXPECT_FALSE(fs::exists(file()));
}

// The poll wait is an hour long, so only the stop signal can end this login. It still ends
// successfully, without polling or saving.
TEST_F(DeviceLoginTest, StopDuringTheWaitEndsWithoutSaving) {
  api_.on("/auth/device/poll", ApiReply{200, R"({"status":"pending"})"});
  auto [tx, rx] = unbounded_channel<LoginEvent>();
  auto [stop_tx, stop] = signals::stop_signal();
  Status status = runtime_.block_on([&]() -> asio::awaitable<Status> {
    // A long wait, so the stop can only come from the signal.
    auto login = device_login(api_.url(), false, std::move(tx), std::move(stop), std::chrono::hours(1));
    // The 50 ms timer runs on the same executor. The stop is set once the timer expires, and only
    // then is the login awaited.
    asio::steady_timer later(co_await asio::this_coro::executor, 50ms);
    co_await later.async_wait(asio::as_tuple(asio::use_awaitable));
    stop_tx.set();
    co_return co_await std::move(login);
  }());
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  EXPECT_TRUE(api_.requests("/auth/device/poll").empty());
  EXPECT_FALSE(fs::exists(file()));
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<LoginEvent::Approve>(first->value));
  EXPECT_FALSE(rx.try_recv()) << "no Linked after a stop";
}

// A closed receiver only drops the events. The login still completes and saves the token.
TEST_F(DeviceLoginTest, ReceiverGoneStillLinks) {
  api_.on("/auth/device/poll", ApiReply{200, R"({"status":"authorized","token":"dev-token"})"});
  auto [tx, rx] = unbounded_channel<LoginEvent>();
  rx.close();
  auto [stop_tx, stop] = signals::stop_signal();
  Status status = run(device_login(api_.url(), false, std::move(tx), std::move(stop), kFast));
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  EXPECT_EQ(config::load()->device_token, "dev-token");
}

// client_name_from takes the first usable source. HOSTNAME is used as given, and an empty one
// yields "vardune CLI", but a HOSTNAME that is not UTF-8 is skipped. COMPUTERNAME comes next, then
// the file's contents, trimmed. With no source, the result is "vardune CLI".
TEST(ClientName, Sources) {
  const struct {
    std::optional<std::string> hostname, computername, file;
    std::string expected;
    const char* reason;
  } cases[] = {
      {" box ", "pc", "file", " box ", "HOSTNAME as is"},
      {"", "pc", "file", "vardune CLI", "an empty HOSTNAME decides"},
      {std::nullopt, "pc", "file", "pc", "COMPUTERNAME next"},
      {"\xff", "pc", "file", "pc", "HOSTNAME that is not UTF-8 is skipped"},
      {std::nullopt, std::nullopt, " host\n", "host", "the file trimmed"},
      {std::nullopt, std::nullopt, std::nullopt, "vardune CLI", "no source"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_name_from(c.hostname, c.computername, c.file), c.expected) << c.reason;
}

}  // namespace
}  // namespace vardune::auth

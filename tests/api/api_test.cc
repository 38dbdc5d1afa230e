// The API operations against the fake server: what goes on the wire and how each answer reads.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/api.h"
#include "base/runtime.h"
#include "base/sleep.h"
#include "base/task.h"
#include "support/fake_api.h"
#include "support/silent_port.h"
#include "support/temp_dir.h"

namespace vardune::api {
namespace {

using testing::ApiReply;
using testing::FakeApi;

// Fixture pairing a fake API server with a two-thread runtime. Tests build clients against the
// fake's url and wait for each awaitable through run.
class ApiTest : public ::testing::Test {
 protected:
  // Builds a client for the fake's url plus suffix, with the token if one is given. The suffix
  // lets a test append trailing slashes.
  ApiClient client(std::optional<std::string> token = std::nullopt, std::string suffix = "") {
    auto c = ApiClient::create(api_.url() + suffix, std::move(token), false);
    EXPECT_TRUE(c.ok()) << c.error().to_string();
    return std::move(*c);
  }
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    // block_on runs the awaitable on the runtime and blocks this thread until its result is ready.
    return runtime_.block_on(std::move(work));
  }

  FakeApi api_;
  Runtime runtime_{2};
};

// Every trailing slash is dropped, so url + "///" gives back url. /info is fetched with GET and
// carries neither the bearer token nor a User-Agent header, although this client holds a token.
TEST_F(ApiTest, ServerInfoDropsTrailingSlashesAndNeverSendsTheToken) {
  api_.serve_account("tok");
  const ApiClient c = client("tok", "///");
  EXPECT_EQ(c.base(), api_.url());
  Result<ServerInfo> info = run(server_info(c));
  ASSERT_TRUE(info.ok()) << info.error().to_string();
  EXPECT_EQ(*info, (ServerInfo{"Test relay", "1.2.3", "tunnels.test"}));
  // requests(path) returns the fake's log for that path, with one entry per request received.
  const auto log = api_.requests("/info");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].authorization, std::nullopt);
  EXPECT_EQ(log[0].user_agent, std::nullopt);
}

// server_info accepts any 2xx status with a valid record. Any other status names the code and its
// reason phrase, or <unknown status code> when the status has no standard phrase.
TEST_F(ApiTest, ServerInfoStatuses) {
  const struct {
    unsigned status;
    std::string expected;
    const char* reason;
  } cases[] = {
      {203, "ok", "any 2xx with a record is accepted"},
      {500, "Server did not answer like a vardune server (500 Internal Server Error)", "server error"},
      {404, "Server did not answer like a vardune server (404 Not Found)", "not this kind of server"},
      {599, "Server did not answer like a vardune server (599 <unknown status code>)", "no standard phrase"},
  };
  for (const auto& c : cases) {
    // on replaces the reply for the path, so each row serves its own status with the same valid
    // body.
    api_.on("/info", ApiReply{c.status, std::string(testing::kTestServerInfo)});
    Result<ServerInfo> info = run(server_info(client()));
    EXPECT_EQ(info ? "ok" : info.error().to_string(), c.expected) << c.reason;
  }
}

// Authorised reads accept only 200. A 401 becomes a hint to log in again, and every other status
// is reported by its bare number.
TEST_F(ApiTest, AuthorisedReads) {
  const struct {
    ApiReply reply;
    std::string expected;
    const char* reason;
  } cases[] = {
      {{200, R"({"username":"ada"})"}, "ok", "accepted"},
      {{204, ""}, "Unexpected response from server: 204", "only 200 counts"},
      {{203, R"({"username":"ada"})"}, "Unexpected response from server: 203", "not even another 2xx"},
      {{401, ""}, "This device is not linked any more. Run `vardune login`", "token refused"},
      {{500, "oops"}, "Unexpected response from server: 500", "server error"},
      {{200, R"({"user":"ada"})"},
       "error decoding response body for url (URL/@vardune/api/whoami): missing field `username` at line 1 column 14",
       "not the record"},
  };
  for (const auto& c : cases) {
    api_.on("/whoami", c.reply);
    Result<Me> me = run(whoami(client("tok")));
    std::string expected = c.expected;
    // The decode error quotes the request url, which contains the fake's port, so the URL
    // placeholder in the expected text is replaced with the real base at run time.
    if (auto at = expected.find("URL"); at != std::string::npos) expected.replace(at, 3, api_.url());
    EXPECT_EQ(me ? "ok" : me.error().to_string(), expected) << c.reason;
  }
  // The first logged request carries the token as a Bearer header and, as with /info, no
  // User-Agent.
  const auto log = api_.requests("/whoami");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].authorization, "Bearer tok");
  EXPECT_EQ(log[0].user_agent, std::nullopt);
}

// Without a token, whoami fails before anything reaches the server; the fake's log stays empty.
TEST_F(ApiTest, NoTokenSendsNothing) {
  Result<Me> me = run(whoami(client()));
  ASSERT_FALSE(me.ok());
  EXPECT_EQ(me.error().to_string(), "Not authenticated");
  EXPECT_TRUE(api_.requests().empty());
}

// The two list reads go to their own paths, one request each.
TEST_F(ApiTest, ListsGoToTunnelsAndPersistent) {
  api_.on("/tunnels", ApiReply{200, R"({"tunnels":[],"now":1})"});
  api_.on("/persistent", ApiReply{200, R"({"tunnels":[]})"});
  EXPECT_TRUE(run(tunnels(client("tok"))).ok());
  EXPECT_TRUE(run(persistent(client("tok"))).ok());
  EXPECT_EQ(api_.requests("/tunnels").size(), 1u);
  EXPECT_EQ(api_.requests("/persistent").size(), 1u);
}

// device_create POSTs {"client": name} as JSON with the quotes escaped. It sends no Authorization
// header even though this client holds a token.
TEST_F(ApiTest, DeviceRequestsPostJson) {
  api_.on("/auth/device/create", ApiReply{201, R"({"code":"C","pollToken":"P","handoffUrl":"H"})"});
  Result<DeviceRequest> created = run(device_create(client("tok"), "box \"1\""));
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  const auto log = api_.requests("/auth/device/create");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].body, R"({"client":"box \"1\""})");
  EXPECT_EQ(log[0].content_type, "application/json");
  EXPECT_EQ(log[0].authorization, std::nullopt);

  // A refused start or poll reports the status with its phrase. The poll body is {"pollToken":
  // token}.
  api_.on("/auth/device/create", ApiReply{404, ""});
  Result<DeviceRequest> refused = run(device_create(client(), "box"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "Could not start the login (404 Not Found)");

  api_.on("/auth/device/poll", ApiReply{503, ""});
  Result<DevicePoll> poll = run(device_poll(client(), "P"));
  ASSERT_FALSE(poll.ok());
  EXPECT_EQ(poll.error().to_string(), "Could not check the login (503 Service Unavailable)");
  EXPECT_EQ(api_.requests("/auth/device/poll")[0].body, R"({"pollToken":"P"})");
}

// A redirect is the answer, never followed: the API lives at the address the user gave, and its
// requests may carry the device's token or a login's POST.
TEST_F(ApiTest, ARedirectIsTheAnswerAndIsNeverFollowed) {
  // Builds a reply of the given status whose Location points at /moved, a path the fake would
  // answer with a valid record.
  auto redirect = [](unsigned status) {
    ApiReply reply{status, ""};
    reply.headers = {{"Location", "/moved"}};
    return reply;
  };
  api_.on("/info", redirect(301));
  api_.on("/whoami", redirect(302));
  api_.on("/auth/device/create", redirect(307));
  api_.on("/moved", ApiReply{200, std::string(testing::kTestServerInfo)});
  // Each case is filled by an immediately invoked lambda, so the table holds outcome texts ready
  // to compare.
  const struct {
    std::string got;
    std::string expected;
  } cases[] = {
      {[&] {
         Result<ServerInfo> info = run(server_info(client()));
         return info ? "ok" : info.error().to_string();
       }(),
       "Server did not answer like a vardune server (301 Moved Permanently)"},
      {[&] {
         Result<Me> me = run(whoami(client("tok")));
         return me ? "ok" : me.error().to_string();
       }(),
       "Unexpected response from server: 302"},
      {[&] {
         Result<DeviceRequest> created = run(device_create(client(), "box"));
         return created ? "ok" : created.error().to_string();
       }(),
       "Could not start the login (307 Temporary Redirect)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
  // /moved is never asked for, which shows that none of the three redirects was followed.
  EXPECT_TRUE(api_.requests("/moved").empty()) << "a redirect was followed";
}

// Only http and https are spoken, whatever the server's address names: a file:// address reads
// no file as the server's answer.
TEST_F(ApiTest, OnlyHttpAndHttpsAreSpoken) {
  testing::TempDir dir("api");
  std::filesystem::create_directories(dir.path() / "@vardune" / "api");
  std::ofstream(dir.path() / "@vardune" / "api" / "info") << testing::kTestServerInfo;
  std::string path = dir.path().generic_string();
  if (!path.starts_with("/")) path.insert(0, "/");
  const std::string server = "file://" + path;
  auto c = ApiClient::create(server, std::nullopt, false);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  Result<ServerInfo> info = run(server_info(*c));
  ASSERT_FALSE(info.ok()) << "the file was read as the server's answer";
  EXPECT_TRUE(info.error().to_string().starts_with("error sending request for url (" + server + "/@vardune/api/info): "))
      << info.error().to_string();
}

TEST_F(ApiTest, UnreachableServerIsTheTransportError) {
  // A port held bound but not listening refuses connections, and no one else can take it.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket holder(io);
  holder.open(boost::asio::ip::tcp::v4());
  holder.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  // Binding to port 0 lets the system choose a free port, which holder keeps until the test ends.
  const std::string url = "http://127.0.0.1:" + std::to_string(holder.local_endpoint().port());
  auto c = ApiClient::create(url, std::nullopt, false);
  ASSERT_TRUE(c.ok());
  // What follows the colon depends on the system, so only the prefix is compared.
  Result<ServerInfo> info = run(server_info(*c));
  ASSERT_FALSE(info.ok());
  EXPECT_TRUE(info.error().to_string().starts_with("error sending request for url (" + url + "/@vardune/api/info): "))
      << info.error().to_string();
}

// A server that takes the connection and never answers, and one that never completes the
// connection: each request ends with the transport error, the time-out as its cause. Each case
// sets only the bound under test short, so the other one cannot be what ended it.
TEST_F(ApiTest, SilentServersEndInATimeOutInsteadOfAWaitForEver) {
  using namespace boost::asio::experimental::awaitable_operators;
  using std::chrono::milliseconds;
  // hang makes the fake accept /info and never answer it.
  api_.hang("/info");
  testing::SilentPort silent;
  const struct {
    std::string server;
    ApiTimeouts timeouts;
    std::string cause;
    const char* why;
  } cases[] = {
      {api_.url(), {.connect = std::chrono::seconds(30), .total = milliseconds(300)},
       "no complete answer within 300 ms", "accepted, never answered"},
      {"http://127.0.0.1:" + std::to_string(silent.port()), {.connect = milliseconds(300), .total = std::chrono::seconds(60)},
       "could not connect within 300 ms", "connection never completed"},
  };
  for (const auto& c : cases) {
    if (c.server != api_.url() && !silent.silent()) continue;  // this system answers every attempt
    // The fourth argument sets the connect and total bounds. The cause quotes the bound that ran
    // out, in milliseconds.
    auto client = ApiClient::create(c.server, std::nullopt, false, c.timeouts);
    ASSERT_TRUE(client.ok());
    // The guard only keeps a missing bound from hanging the suite; it is far above both.
    auto guarded = [](ApiClient c) -> boost::asio::awaitable<std::optional<Result<ServerInfo>>> {
      // The request races a 20 s sleep; index 1 means the sleep won and no bound ended the
      // request.
      auto raced = co_await (server_info(c) || sleep_for(std::chrono::seconds(20)));
      if (raced.index() == 1) co_return std::nullopt;
      co_return std::move(std::get<0>(raced));
    };
    auto outcome = run(guarded(*client));
    ASSERT_TRUE(outcome.has_value()) << c.why << ": no bound ended the request";
    ASSERT_FALSE(outcome->ok()) << c.why;
    const std::string text = outcome->error().to_string();
    EXPECT_EQ(text, "error sending request for url (" + c.server + "/@vardune/api/info): " + c.cause) << c.why;
  }
}

TEST_F(ApiTest, TokenWithControlCharactersIsRefusedBeforeAnyRequest) {
  // Carriage return with line feed, tab and DEL each make create fail with a builder error. The
  // error never shows the token, and no request is sent.
  for (const char* token : {"abc\r\nX-Injected: 1", "tab\there", "nul\x7f"}) {
    auto c = ApiClient::create(api_.url(), std::string(token), false);
    ASSERT_FALSE(c.ok()) << token;
    EXPECT_TRUE(c.error().to_string().starts_with("builder error: ")) << c.error().to_string();
    EXPECT_EQ(c.error().to_string().find(token), std::string::npos) << "the token is never shown";
  }
  EXPECT_TRUE(api_.requests().empty());
}

// A request still on its way when the runtime that waits for it ends: its answer must be dropped,
// never handed to the runtime that is gone (that crashed the desktop's tests now and then).
TEST_F(ApiTest, ARuntimeThatEndsDuringARequestIsNeverCalledBack) {
  using namespace std::chrono_literals;
  // hold keeps the request to /info open without an answer until release is called.
  api_.hold("/info");
  {
    // The runtime lives only in this block. The spawned request is confirmed to have reached the
    // fake before the block ends, so the runtime goes away while the request is still waiting.
    Runtime gone(1);
    const ApiClient c = client();
    spawn(gone.executor(), [](ApiClient c) -> boost::asio::awaitable<void> { (void)co_await server_info(c); }(c));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (api_.requests("/info").empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(api_.requests("/info").size(), 1u);
  }
  // Releasing only after the runtime is gone makes the answer arrive with no runtime to resume.
  // Reaching zero jobs on the pool shows that the transfer still finished.
  api_.release("/info");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The count is polled every 5 ms for at most 10 s, so a stuck transfer fails the test instead of
  // hanging it.
  while (detail::blocking_jobs_on_pool() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(detail::blocking_jobs_on_pool(), 0u) << "the transfer never came back from the pool";
}

// A request abandoned by its caller (a lost race) gives up instead of running to its end.
TEST_F(ApiTest, AnAbandonedRequestStopsWaitingForItsAnswer) {
  using namespace boost::asio::experimental::awaitable_operators;
  using namespace std::chrono_literals;
  api_.hold("/info");
  const ApiClient c = client();
  // The 100 ms sleep wins while the fake holds the answer, so index 1 is expected.
  auto raced = [](ApiClient c) -> boost::asio::awaitable<std::size_t> {
    auto r = co_await (server_info(c) || sleep_for(100ms));
    co_return r.index();
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(raced(c)), 1u);
  // The race must end well within 10 s, so the losing request was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the lost request was waited for";
  // The transfer is over too, although the server still holds its answer.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (detail::blocking_jobs_on_pool() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(detail::blocking_jobs_on_pool(), 0u) << "the abandoned transfer runs on";
  // The answer is released only after the pool check, so the abandoned transfer must have ended
  // while the server still held its answer.
  api_.release("/info");
}

}  // namespace
}  // namespace vardune::api

// The release client against a local stand-in: what it sends, which redirects it follows and
// how much it is willing to read.
#include "update/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/runtime.h"
#include "base/task.h"
#include "support/closed_port.h"
#include "support/fake_api.h"

namespace vardune::update {
namespace {

using testing::ApiReply;
using testing::FakeApi;
using namespace std::chrono_literals;

// Each test has a local API that records requests and answers per path, and a runtime that the
// helper blocks on.
class HttpClientTest : public ::testing::Test {
 protected:
  // Builds a client per call and blocks until the answer; the body limit defaults to 1 MiB
  // (1,048,576 bytes).
  Result<HttpAnswer> get(const std::string& path, std::size_t max_body = 1 << 20) {
    Result<HttpClient> client = http_client();
    EXPECT_TRUE(client) << client.error().to_string();
    return runtime_.block_on(client->get(api_.url() + path, max_body));
  }
  static ApiReply redirect(unsigned status, const std::string& location) {
    // A redirect has an empty body; only its status and Location header matter.
    ApiReply reply{status, ""};
    reply.headers = {{"Location", location}};
    return reply;
  }

  FakeApi api_;
  Runtime runtime_{2};
};

TEST_F(HttpClientTest, NamesItselfAndHandsBackAnyStatus) {
  api_.on("/a", ApiReply{200, "body"});
  Result<HttpAnswer> answer = get("/a");
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, "body");
  ASSERT_EQ(api_.requests("/a").size(), 1u);
  // The client names itself in the user agent of every request.
  EXPECT_EQ(api_.requests("/a")[0].user_agent, "vardune/0.3.5");

  // A refusal is an answer too; what it means is the caller's business.
  answer = get("/missing");
  ASSERT_TRUE(answer) << answer.error().to_string();
  // /missing has no reply set, and its 404 comes back as an answer, not as an error.
  EXPECT_EQ(answer->status, 404u);
}

TEST_F(HttpClientTest, FollowsRedirectsWithinBounds) {
  // A relative Location is resolved against the address that answered, so /asset leads to
  // /storage/asset on the same server.
  api_.on("/asset", redirect(302, "/storage/asset"));
  api_.on("/storage/asset", ApiReply{200, "bytes"});
  Result<HttpAnswer> answer = get("/asset");
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->body, "bytes");

  api_.on("/loop", redirect(302, "/loop"));
  answer = get("/loop");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "error sending request for url (" + api_.url() + "/loop)");
  // A redirect to itself: the client stops after ten redirects, eleven requests in all, and
  // reports a sending error.
  EXPECT_EQ(api_.requests("/loop").size(), 11u) << "the first request and ten redirects";

  // A scheme other than http or https is refused even when the server asks for it.
  api_.on("/elsewhere", redirect(301, "file:///etc/passwd"));
  answer = get("/elsewhere");
  ASSERT_FALSE(answer) << "only http and https are ever followed";
}

TEST_F(HttpClientTest, ABodyPastTheLimitIsRefused) {
  api_.on("/big", ApiReply{200, std::string(2000, 'x')});
  // 2,000 bytes against a 1,000-byte limit: refused, with the limit named in the message.
  Result<HttpAnswer> answer = get("/big", 1000);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(), "error reading a body from connection for url (" + api_.url() +
                                            "/big): the body is larger than 1000 bytes");
  // The limit is inclusive: 2,000 bytes under a 2,000-byte limit pass.
  answer = get("/big", 2000);
  ASSERT_TRUE(answer) << "exactly the limit is fine: " << answer.error().to_string();
}

TEST_F(HttpClientTest, NoServerIsASendingError) {
  // The connection fails before anything is sent, and that is reported as a sending error too.
  testing::ClosedPort closed;
  const std::string url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/a";
  Result<HttpClient> client = http_client();
  Result<HttpAnswer> answer = runtime_.block_on(client->get(url, 100));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "error sending request for url (" + url + ")");
}

TEST_F(HttpClientTest, ARuntimeThatEndsDuringARequestIsNeverCalledBack) {
  api_.hold("/slow");
  {
    // A runtime of its own, destroyed at the end of this block while the request is still held.
    Runtime gone(1);
    Result<HttpClient> client = http_client();
    // The lambda captures nothing and takes the client and URL as parameters, which the coroutine
    // copies into its frame. Captures would live in the lambda temporary, which is gone once the
    // call returns.
    spawn(gone.executor(), [](HttpClient c, std::string url) -> boost::asio::awaitable<void> {
      (void)co_await c.get(url, 100);
    }(*client, api_.url() + "/slow"));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (api_.requests("/slow").empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(api_.requests("/slow").size(), 1u);
  }
  // The answer now reaches a transfer whose runtime is gone: it must be dropped, not delivered.
  api_.release("/slow");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The count of blocking jobs falling back to zero shows the held transfer finished after its
  // runtime was gone; the bound keeps a stuck job from hanging the test.
  while (detail::blocking_jobs_on_pool() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(detail::blocking_jobs_on_pool(), 0u);
}

TEST(HttpClientRulesTest, PlainHttpRedirectsOnlyFromPlainHttp) {
  struct Case {
    const char* url;
    bool http_allowed;
  };
  // An https start, in any letter case, forbids plain-http redirects; plain http, or no URL at
  // all, allows them.
  const Case cases[] = {
      {"https://forge.test/x", false}, {"HTTPS://forge.test/x", false}, {"http://127.0.0.1:5/x", true}, {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(redirects_may_use_http(c.url), c.http_allowed) << c.url;
}

TEST(HttpClientRulesTest, StatusErrorsNameTheStatus) {
  struct Case {
    unsigned status;
    const char* error;  // empty: no error
  };
  // Errors cover 400 through 599 only. Codes there without a standard name read <unknown status
  // code>, and 399 and 600 give no error.
  const Case cases[] = {
      {200, ""},
      {302, ""},
      {399, ""},
      {400, "HTTP status client error (400 Bad Request) for url (u)"},
      {404, "HTTP status client error (404 Not Found) for url (u)"},
      {499, "HTTP status client error (499 <unknown status code>) for url (u)"},
      {500, "HTTP status server error (500 Internal Server Error) for url (u)"},
      {599, "HTTP status server error (599 <unknown status code>) for url (u)"},
      {600, ""},
  };
  for (const auto& c : cases) {
    std::optional<Error> error = status_error(c.status, "u");
    EXPECT_EQ(error ? error->to_string() : "", c.error) << c.status;
  }
}

}  // namespace
}  // namespace vardune::update

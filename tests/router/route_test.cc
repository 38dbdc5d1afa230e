/*
 * Table tests for the router's pure functions. request_path takes the path out of each HTTP
 * request-target form, choose_route picks a route by prefix, and strip_target cuts a folder
 * route's prefix off the target. All matching works on the raw path text, so escapes, letter case
 * and the character right after a prefix decide each outcome, as each case's note says.
 */
#include "router/route.h"

#include <gtest/gtest.h>

namespace vardune::router {
namespace {

TEST(RouterPathTest, PathOfEachTargetForm) {
  struct Case {
    const char* target;
    const char* path;
    const char* why;
  };
  const Case cases[] = {
      {"/api/x?y=1", "/api/x", "origin form, query dropped"},
      {"/ap%69", "/ap%69", "escapes stay undecoded"},
      {"http://h:1/a/b?q", "/a/b", "absolute form"},
      {"http://h:1", "/", "absolute form without a path"},
      {"http://h:1/a{b}?q={}", "/a{b}", "absolute form with what a strict URL grammar refuses"},
      {"example.com:443", "", "authority form of CONNECT"},
      {"*", "*", "asterisk form"},
  };
  // The query is dropped before any matching. The authority form used by CONNECT has no path and
  // gives an empty string.
  for (const auto& c : cases) EXPECT_EQ(request_path(c.target), c.path) << c.why;
}

// Each entry reads as prefix, host, port, tls and strip_prefix, in the same order that router_test
// uses for RouterRoute. The test checks only the port, because every port is distinct.
TEST(RouterChoiceTest, LongestPrefixOnASegmentBoundaryLaterWinsTies) {
  // Indexes: 0 main "/", 1 "/api", 2 "/api/v2", 3 "/docs", 4 "/docs" again (wins ties).
  const Router router{{
      {"/", "a", 1, false, false},
      {"/api", "b", 2, false, false},
      {"/api/v2", "c", 3, false, false},
      {"/docs", "d", 4, false, true},
      {"/docs", "e", 5, false, true},
  }};
  struct Case {
    const char* path;
    std::uint16_t port;
    const char* why;
  };
  // A prefix matches when the path equals it or goes on with a slash. For example, /api/v20 has
  // /api/v2 as its text prefix, but the next character is 0 and not a slash, so the path falls
  // back to /api.
  const Case cases[] = {
      {"/api", 2, "prefix itself"},
      {"/api/", 2, "prefix and slash"},
      {"/api/x", 2, "below the prefix"},
      {"/apix", 1, "not on a segment boundary"},
      {"/API", 1, "case matters"},
      {"/ap%69", 1, "escapes are not decoded for matching"},
      {"/api/v2/users", 3, "longest prefix wins"},
      {"/api/v20", 2, "longer prefix but no boundary"},
      {"/", 1, "root"},
      {"", 1, "empty path still has the root route"},
      {"/docs/a", 5, "equal prefixes: the later route"},
  };
  for (const auto& c : cases) {
    const RouterRoute* got = choose_route(router, c.path);
    ASSERT_NE(got, nullptr) << c.why;
    EXPECT_EQ(got->port, c.port) << c.why;
  }

  // With two routes for /, the later one takes every path that no other prefix claims.
  const Router user_root{{{"/", "main", 1, false, false}, {"/api", "b", 2, false, false}, {"/", "user", 3, false, false}}};
  EXPECT_EQ(choose_route(user_root, "/other")->port, 3) << "a user route for / replaces the main target";
  EXPECT_EQ(choose_route(user_root, "/api/x")->port, 2);

  // Without a / route, a path that matches nothing gets no route at all, so callers must handle
  // nullptr.
  const Router no_root{{{"/api", "b", 2, false, false}}};
  EXPECT_EQ(choose_route(no_root, "/other"), nullptr);
}

TEST(RouterStripTest, PrefixRemoval) {
  struct Case {
    const char* target;
    const char* prefix;
    std::optional<std::string> want;
    const char* why;
  };
  // The result always begins with a slash. A path equal to the prefix becomes /, and an
  // authority-form target has no path to cut, so it gives nullopt.
  const Case cases[] = {
      {"/files", "/files", "/", "path equal to the prefix"},
      {"/files/", "/files", "/", "prefix and slash"},
      {"/files/a.txt?x=1", "/files", "/a.txt?x=1", "query kept"},
      {"/files/a.txt?", "/files", "/a.txt?", "empty query kept"},
      {"/files/docs", "/files", "/docs", "the file server then redirects to /docs/"},
      {"/x/y?z", "/", "/x/y?z", "root prefix: unchanged"},
      {"http://h/files/b?q=1", "/files", "/b?q=1", "absolute form loses scheme and authority"},
      {"example.com:443", "/", std::nullopt, "authority form leaves nothing to send"},
      // Whatever the HTTP parser let through goes on as it came: the file server decides.
      {"/files/%zz", "/files", "/%zz", "a bad escape stays for the file server"},
      {"/files/a{b}", "/files", "/a{b}", "braces"},
      {"/files/caf\xC3\xA9", "/files", "/caf\xC3\xA9", "raw UTF-8"},
      {"/files/a\"b|c^d", "/files", "/a\"b|c^d", "a quote, a bar and a caret"},
      {"/files/list?filter={\"a\":1}", "/files", "/list?filter={\"a\":1}", "a query with JSON in it"},
      {"http://h/files/a{b}?x=|", "/files", "/a{b}?x=|", "absolute form, cut from its text too"},
      {"http://h", "/", "/", "absolute form without a path is the root"},
  };
  // Only the matched prefix and, in absolute form, the scheme and authority are removed. Every
  // other byte, including bad escapes, passes through unchanged.
  for (const auto& c : cases) EXPECT_EQ(strip_target(c.target, c.prefix), c.want) << c.why;
}

}  // namespace
}  // namespace vardune::router

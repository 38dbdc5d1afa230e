/*
 * Table tests for two text helpers of the desktop widgets. relative_time turns the gap between two
 * steady_clock instants into a short "ago" phrase, and display_host cuts a URL down to its host
 * and port.
 */
#include "gui/widget_text.h"

#include <gtest/gtest.h>

namespace vardune::gui {
namespace {

TEST(WidgetText, RelativeTime) {
  using std::chrono::seconds;
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    // Seconds before `now`. A negative value puts the instant in the future.
    long long ago;
    const char* text;
  } cases[] = {
      {0, "just now"},   {4, "just now"}, {5, "5s ago"},       {59, "59s ago"},
      {60, "1m ago"},    {119, "1m ago"}, {3599, "59m ago"},   {3600, "1h ago"},
      {86399, "23h ago"}, {86400, "1d ago"}, {10 * 86400 + 5, "10d ago"},
      {-30, "just now"},  // an instant in the future
  };
  // The pairs 4/5, 59/60, 3599/3600 and 86399/86400 pin each boundary. Under 5 s reads "just now",
  // and after that each unit rounds down, so 119 s gives "1m ago".
  for (const Case& c : cases) {
    EXPECT_EQ(relative_time(now - seconds(c.ago), now), c.text) << c.ago;
  }
}

TEST(WidgetText, DisplayHost) {
  struct Case {
    const char* url;
    const char* host;
    const char* why;
  } cases[] = {
      {"https://relay.example.com/@vardune/api", "relay.example.com", "scheme and path go"},
      {"relay.example.com:8443/path", "relay.example.com:8443", "no scheme: host and port stay"},
      {"http://127.0.0.1:9000", "127.0.0.1:9000", "no path: everything after the scheme"},
      {"", "", "empty"},
      {"https://a.example/b://c", "a.example", "only the first :// counts"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_host(c.url), c.host) << c.why;
}

}  // namespace
}  // namespace vardune::gui

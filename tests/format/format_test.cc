// The shared text forms, pinned by tables: a changed form is a visible change in every front-end.
#include "format/format.h"

#include <gtest/gtest.h>

namespace vardune::format {
namespace {

using tunnel::ConnectionLog;
using tunnel::RequestLog;

// format_bytes steps by 1000, not 1024, through B, kB, MB and GB, with one decimal above bytes.
// For 999'950, 999.95 kB rounds to "1000.0 kB" but stays in kB, because the unit changes only once
// the unrounded value reaches 1000. UINT64_MAX is about 1.8e19 bytes, which is still printed in
// GB.
TEST(FormatBytesTest, DecimalStepsWithOneDecimal) {
  struct Case {
    std::uint64_t bytes;
    const char* want;
    const char* why;
  };
  const Case cases[] = {
      {0, "0 B", "nothing"},
      {999, "999 B", "largest count in bytes"},
      {1000, "1.0 kB", "first kilobyte, lower-case k"},
      {1500, "1.5 kB", "one decimal"},
      {999'950, "1000.0 kB", "rounds up but the unit steps only from an unrounded 1000"},
      {1'000'000, "1.0 MB", "unrounded 1000 kB steps up"},
      {1'500'000, "1.5 MB", "megabytes"},
      {2'000'000'000'000ULL, "2000.0 GB", "nothing above GB"},
      {UINT64_MAX, "18446744073.7 GB", "largest count still in GB"},
  };
  // The failure message gives the input and its reason, so a failing row can be found without a
  // debugger.
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.bytes), c.want) << c.bytes << ": " << c.why;
}

// format_duration changes form at 1000 ms and at 60'000 ms. For 59'999 ms, 59.999 s rounds to
// "60.0s" but does not turn into minutes. For 125'999 ms, the seconds part 5.999 is truncated,
// which gives "2m 5s".
TEST(FormatDurationTest, DurationsByRange) {
  struct Case {
    std::uint64_t ms;
    const char* want;
    const char* why;
  };
  const Case cases[] = {
      {0, "0ms", "nothing"},
      {999, "999ms", "largest count in milliseconds"},
      {1000, "1.0s", "one second"},
      {3200, "3.2s", "one decimal"},
      {59'999, "60.0s", "rounded, but still below a minute"},
      {60'000, "1m 0s", "a whole minute"},
      {125'000, "2m 5s", "minutes and seconds"},
      {125'999, "2m 5s", "seconds truncated"},
      {3'600'000, "60m 0s", "no hours"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.ms), c.want) << c.ms << ": " << c.why;
}

// describe_visitor returns nullopt only when country, organisation and flags are all missing.
// Otherwise it joins the present parts with " · " in the order country, organisation, flags. An
// empty but present country gives "", not nullopt.
TEST(VisitorTextTest, PartsInOrderJoinedByDots) {
  struct Case {
    std::optional<std::string> country;
    std::optional<std::string> org;
    std::vector<std::string> flags;
    std::optional<std::string> want;
    const char* why;
  };
  const Case cases[] = {
      {{}, {}, {}, std::nullopt, "nothing known"},
      {"DE", {}, {"tor", "vpn"}, "DE · tor · vpn", "flags after the country, no organisation"},
      {"DE", "Example Org", {"vpn"}, "DE · Example Org · vpn", "all three"},
      {"", {}, {}, "", "an empty country still counts"},
      {{}, "Example Org", {}, "Example Org", "organisation alone"},
  };
  for (const auto& c : cases) {
    // Fields left out of the designated initializers keep their defaults, so only these three
    // affect the result.
    RequestLog r{.country = c.country, .org = c.org, .flags = c.flags};
    EXPECT_EQ(describe_visitor(r), c.want) << c.why;
  }
}

// In the expected lines, the protocol column is six characters wide and the state column eight.
// For an open line, the label and the origin follow only when present. A closed line shows the
// byte totals and duration instead, then the reason.
TEST(VisitorTextTest, ConnectionLines) {
  struct Case {
    ConnectionLog log;
    const char* want;
    const char* why;
  };
  const Case cases[] = {
      {{.label = "db", .open = true, .protocol = "TCP", .ip = "203.0.113.7", .country = "NL", .org = "Example Org"},
       "TCP   open    203.0.113.7  db  NL · Example Org",
       "opening with label and origin"},
      {{.open = true, .protocol = "UDP", .ip = "203.0.113.7"}, "UDP   open    203.0.113.7",
       "opening without label and origin ends at the address"},
      {{.open = false, .protocol = "TCP", .ip = "203.0.113.7", .bytes_in = 1500, .bytes_out = 200, .duration = 3200,
        .reason = "idle"},
       "TCP   closed  203.0.113.7  1.5 kB in, 200 B out, 3.2s  idle",
       "closing with totals and reason"},
      {{.label = "db", .open = false, .protocol = "TCP", .ip = "::1", .country = "NL"},
       "TCP   closed  ::1  0 B in, 0 B out, 0ms",
       "closing leaves out label and origin"},
      {{.open = true, .protocol = "QUIC", .ip = "a"}, "QUIC  open    a", "four characters need no padding"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_connection_line(c.log), c.want) << c.why;
  // With no country, the origin is just the organisation. With neither, it is nullopt.
  EXPECT_EQ(format_connection_origin({.org = "Example Org"}), "Example Org");
  EXPECT_EQ(format_connection_origin({}), std::nullopt);
}

// For these cases, anything under 5 seconds, and any future instant, reads "just now". Above that,
// only the largest whole unit is shown.
TEST(RelativeTimeTest, WholeUnitsTruncated) {
  using std::chrono::seconds;
  struct Case {
    long long elapsed;
    const char* want;
    const char* why;
  };
  const Case cases[] = {
      {0, "just now", "the same instant"},
      {4, "just now", "last second of just now"},
      {5, "5s ago", "first count in seconds"},
      {59, "59s ago", "last count in seconds"},
      {60, "1m ago", "first minute"},
      {3599, "59m ago", "minutes truncated"},
      {3600, "1h ago", "first hour"},
      {86399, "23h ago", "hours truncated"},
      {86400, "1d ago", "first day"},
      {40 * 86400 + 3, "40d ago", "no unit above days"},
      {-30, "just now", "an instant in the future"},
  };
  // The fixed instant of 1000 hours lies past the clock epoch. Subtracting the largest case, about
  // 960 hours, therefore still gives a time point after the epoch.
  const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  for (const auto& c : cases) EXPECT_EQ(relative_time(now - seconds(c.elapsed), now), c.want) << c.elapsed << ": " << c.why;
}

TEST(DisplayHostTest, HostAndPortOfAUrl) {
  struct Case {
    const char* url;
    const char* want;
    const char* why;
  };
  const Case cases[] = {
      {"https://relay.example.com/@vardune/connect/x", "relay.example.com", "scheme and path dropped"},
      {"relay.example.com:8443/a/b", "relay.example.com:8443", "no scheme: host and port up to the path"},
      {"http://127.0.0.1:4000", "127.0.0.1:4000", "no path: everything after the scheme"},
      {"", "", "empty stays empty"},
      {"https://a://b/c", "a:", "only the first scheme mark counts"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_host(c.url), c.want) << c.url << ": " << c.why;
}

}  // namespace
}  // namespace vardune::format

/*
 * Table-driven tests for the shaping text parsers and for describe(): parse_duration,
 * parse_number, parse() and from_args turn user text into a Shaping or an error, and describe()
 * renders a Shaping back as one line. Each row pairs an input with the exact expected text, either
 * a value or the error's to_string(), plus a reason streamed into the failure message. The
 * ParseShaping tests pass std::nullopt for every field but one, so each row exercises a single
 * field. The ordering test fills all four fields to show which error wins.
 */
#include "shape/spec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vardune::shape {
namespace {

using namespace std::chrono_literals;
using Opt = std::optional<std::string>;

// Collapses a duration result into one comparable string: the nanosecond count with an "ns" suffix
// on success, the error text otherwise, so success and failure rows share one expected column.
std::string outcome(const Result<std::chrono::nanoseconds>& r) {
  return r.ok() ? std::to_string(r->count()) + "ns" : r.error().to_string();
}

TEST(ParseDurationTest, Table) {
  struct Case {
    const char* text;
    const char* expected;  // nanoseconds or the error
    const char* why;
  };
  // Ties go to the even nanosecond: 0.0009765625 s is 976562.5 ns and becomes 976562, while
  // 0.0029296875 s is 2929687.5 ns and becomes 2929688. Error rows quote the number left after the
  // unit and the blanks are removed, so "s" and "ms" both quote an empty string. 1e10 s is 1e19
  // ns, which is past the largest signed 64-bit count.
  const Case cases[] = {
      {"50", "50000000ns", "bare number is milliseconds"},
      {"50ms", "50000000ns", "ms"},
      {" 50 MS ", "50000000ns", "blanks and upper case"},
      {"0.05s", "50000000ns", "seconds"},
      {"1.5s", "1500000000ns", "fractional seconds"},
      {"0.4", "400000ns", "below a millisecond"},
      {"0.0009765625s", "976562ns", "exactly x.5 ns rounds to even, down"},
      {"0.0029296875s", "2929688ns", "exactly x.5 ns rounds to even, up"},
      {"0.0000006", "1ns", "nearest nanosecond"},
      {"1e3", "1000000000ns", "exponent"},
      {"-0", "0ns", "negative zero passes"},
      {"s", "Invalid duration \"\"", "a lone s leaves an empty number"},
      {"5m", "Invalid duration \"5m\"", "minutes are no unit"},
      {"ms", "Invalid duration \"\"", "unit alone"},
      {"-5", "Invalid duration \"-5\"", "negative"},
      {"nan", "Invalid duration \"nan\"", "NaN"},
      {"inf", "Invalid duration \"inf\"", "infinite"},
      {"1e300s", "Invalid duration \"1e300\"", "too long to represent"},
      {"10000000000s", "Invalid duration \"10000000000\"", "beyond about 292 years"},
      {"5 0", "Invalid duration \"5 0\"", "blank inside the number"},
  };
  for (const auto& c : cases) {
    // The reason and the text follow the comparison so that a failing row names itself.
    EXPECT_EQ(outcome(parse_duration(c.text)), c.expected) << c.why << ": " << c.text;
  }
}

TEST(ParseNumberTest, Syntax) {
  struct Case {
    const char* text;
    double expected;  // NaN: refused
    const char* why;
  };
  // NaN marks the rows that must be refused; NaN compares unequal to everything, so those rows are
  // picked out with std::isnan rather than ==.
  const double kNo = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  // Unlike parse_duration, parse_number does no trimming but accepts infinity in any case: "1e400"
  // overflows to infinity and "1e-400" underflows to zero. Negatives, NaN in any form, hex and
  // digit separators are all refused.
  const Case cases[] = {
      {"1.5", 1.5, "decimal"},   {"+2", 2, "plus"},         {".5", 0.5, "leading point"},
      {"5.", 5, "trailing point"}, {"1E2", 100, "upper-case exponent"}, {"1.e1", 10, "point then exponent"},
      {"INF", kInf, "inf any case"}, {"Infinity", kInf, "infinity"}, {"1e400", kInf, "overflow is infinite"},
      {"1e-400", 0, "underflow is zero"}, {"", kNo, "empty"}, {".", kNo, "point alone"}, {"1e", kNo, "bare e"},
      {" 1", kNo, "no trimming here"}, {"0x10", kNo, "no hex"}, {"-1", kNo, "negative"}, {"NaN", kNo, "NaN"},
      {"nan(1)", kNo, "NaN payload"}, {"-inf", kNo, "negative infinity"}, {"1_000", kNo, "separators"},
  };
  for (const auto& c : cases) {
    // The second argument names the quantity in the error, which quotes the text untouched.
    auto got = parse_number(c.text, "loss");
    if (std::isnan(c.expected)) {
      // ASSERT ends the test on an unexpected success before error() is read.
      ASSERT_FALSE(got.ok()) << c.why;
      EXPECT_EQ(got.error().to_string(), "Invalid loss \"" + std::string(c.text) + "\"");
    } else {
      ASSERT_TRUE(got.ok()) << c.why << ": " << got.error().to_string();
      // Exact comparison works because every expected value is exactly the double its literal
      // denotes.
      EXPECT_EQ(*got, c.expected) << c.why;
    }
  }
}

TEST(ParseShapingTest, Bandwidth) {
  struct Case {
    const char* text;
    std::string expected;  // bytes per second or the error
    const char* why;
  };
  // Bit units divide by eight: 512 kbps is 512000 / 8 = 64000 bytes per second, and 12 bps gives
  // 1.5, truncated to 1. Less than one byte per second, such as 4 bps = 0.5, is too low. Units
  // with a slash are bytes. Text without a recognised unit gets the usage hint and is quoted raw.
  // With a unit present, a bad number is quoted lower-cased and without its blanks, though a tab
  // stays in it.
  const Case cases[] = {
      {"512kbps", "64000", "kilobits"},
      {"2 Mbps", "250000", "blank inside, mixed case"},
      {"100kB/s", "100000", "kilobytes"},
      {"1gbps", "125000000", "gigabits tested before bits"},
      {"1GB/s", "1000000000", "gigabytes"},
      {"8bps", "1", "one byte per second"},
      {"12bps", "1", "truncated"},
      {"10b/s", "10", "bytes"},
      {"inf gb/s", "18446744073709551615", "capped at the largest 64-bit value"},
      {"1000", "Invalid bandwidth \"1000\": use e.g. 512kbps, 2mbps or 100kB/s", "no unit"},
      {" 5 ", "Invalid bandwidth \" 5 \": use e.g. 512kbps, 2mbps or 100kB/s", "short, quoted raw"},
      {"bps", "Invalid bandwidth \"\"", "unit alone"},
      {"0mbps", "Bandwidth \"0mbps\" is too low", "zero"},
      {"4bps", "Bandwidth \"4bps\" is too low", "half a byte"},
      {"-1 KBPS", "Invalid bandwidth \"-1\"", "negative, quoted lower-cased without blanks"},
      {"2\tmbps", "Invalid bandwidth \"2\t\"", "tabs stay inside"},
  };
  for (const auto& c : cases) {
    // Only bandwidth is given. On success the optional bandwidth is dereferenced, since parse sets
    // it whenever its text is present.
    auto got = parse(std::nullopt, std::nullopt, std::string(c.text), std::nullopt);
    const std::string text = got.ok() ? std::to_string(*got->bandwidth) : got.error().to_string();
    EXPECT_EQ(text, c.expected) << c.why;
  }
}

TEST(ParseShapingTest, Loss) {
  struct Case {
    const char* text;
    std::string expected;  // the fraction or the error
    const char* why;
  };
  // Loss is a percentage turned into a fraction, so 0.5 becomes 0.005. Trailing % signs and the
  // blanks around them are dropped first, which leaves "%" alone as an empty number. A value above
  // 100 fails the range check, while a negative one fails as syntax.
  const Case cases[] = {
      {"5", "0.05", "percent without sign"},
      {"5%", "0.05", "percent sign"},
      {" 5 % ", "0.05", "blanks around the sign"},
      {"5%%", "0.05", "every trailing sign"},
      {"100", "1", "all"},
      {"0.5", "0.005", "half a percent"},
      {"100.5", "Loss must be between 0 and 100 percent", "above 100"},
      {"-1", "Invalid loss \"-1\"", "negative"},
      {"%", "Invalid loss \"\"", "sign alone"},
  };
  for (const auto& c : cases) {
    auto got = parse(std::nullopt, std::nullopt, std::nullopt, std::string(c.text));
    std::string text;
    if (got.ok()) {
      std::ostringstream out;
      // Default stream formatting prints 0.05, 0.005 and 1 without padding zeros, matching the
      // expected strings.
      out << got->loss;
      text = out.str();
    } else {
      text = got.error().to_string();
    }
    EXPECT_EQ(text, c.expected) << c.why;
  }
}

TEST(ParseShapingTest, FirstErrorInTheOrderLatencyJitterBandwidthLoss) {
  // Every field is bad, and the latency error is the one reported; with latency fixed, jitter's
  // error comes next, then bandwidth's.
  auto got = parse(Opt("x"), Opt("y"), Opt("z"), Opt("-1"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), "Invalid duration \"x\"");
  got = parse(Opt("1"), Opt("y"), Opt("z"), Opt("-1"));
  EXPECT_EQ(got.error().to_string(), "Invalid duration \"y\"");
  // from_args takes the same four optional texts as a braced list, in the order latency, jitter,
  // bandwidth, loss.
  got = from_args({Opt("1"), Opt("2"), Opt("z"), Opt("-1")});
  EXPECT_EQ(got.error().to_string(), "Invalid bandwidth \"z\": use e.g. 512kbps, 2mbps or 100kB/s");

  // An empty list leaves every field unset, which is_none() reports.
  auto none = from_args({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->is_none());
  auto all = from_args({Opt("100ms"), Opt("20"), Opt("2mbps"), Opt("1%")});
  ASSERT_TRUE(all.ok());
  // Shaping's aggregate order is bandwidth, latency, jitter, loss, unlike the argument order; the
  // bare jitter "20" became 20 ms.
  EXPECT_EQ(*all, (Shaping{250000, 100ms, 20ms, 0.01}));
}

TEST(DescribeTest, Table) {
  struct Case {
    Shaping shaping;
    std::optional<std::string> expected;
    const char* why;
  };
  // Bandwidth is shown in bits, bytes times 8. Below 125000 bytes per second it is whole kbps, so
  // 124999 * 8 / 1000 = 999.992 shows 999. From there it is mbps with one decimal: 250000 * 8 /
  // 1e6 = 2.0. Latency is whole milliseconds, truncated, and appears whenever jitter is set. Loss
  // shows one decimal with a trailing ".0" dropped, so 0.00051 shows as 0.1% and 0.0004 as 0%. The
  // largest 64-bit value times 8 would overflow an integer, yet it shows correctly.
  const Case cases[] = {
      {Shaping{}, std::nullopt, "nothing set"},
      {Shaping{std::nullopt, 0ns, 0ns, 0.05}, "5% loss", "loss only"},
      {Shaping{250000, 100ms, 20ms, 0.01}, "100 ms latency ±20 ms · 2.0 mbps · 1% loss", "everything"},
      {Shaping{std::nullopt, 0ns, 20ms, 0}, "0 ms latency ±20 ms", "jitter without latency"},
      {Shaping{std::nullopt, 400us, 0ns, 0}, "0 ms latency", "whole milliseconds, truncated"},
      {Shaping{64000, 0ns, 0ns, 0}, "512 kbps", "kilobits"},
      {Shaping{100000, 0ns, 0ns, 0}, "800 kbps", "kilobytes shown as bits"},
      {Shaping{124999, 0ns, 0ns, 0}, "999 kbps", "just below a megabit"},
      {Shaping{125000, 0ns, 0ns, 0}, "1.0 mbps", "exactly a megabit"},
      {Shaping{1, 0ns, 0ns, 0}, "0 kbps", "one byte per second"},
      {Shaping{18446744073709551615ull, 0ns, 0ns, 0}, "147573952589676.4 mbps", "largest cap does not overflow"},
      {Shaping{std::nullopt, 0ns, 0ns, 0.123}, "12.3% loss", "one decimal"},
      {Shaping{std::nullopt, 0ns, 0ns, 0.0004}, "0% loss", "below 0.05 percent"},
      {Shaping{std::nullopt, 0ns, 0ns, 0.00051}, "0.1% loss", "rounded up"},
      {Shaping{std::nullopt, 0ns, 0ns, 1}, "100% loss", "all"},
  };
  // Parts are joined with " · ", and nothing set gives std::nullopt rather than an empty string.
  for (const auto& c : cases) EXPECT_EQ(describe(c.shaping), c.expected) << c.why;
}

}  // namespace
}  // namespace vardune::shape

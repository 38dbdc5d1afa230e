// Percent-decoding of link text.
#include "base/percent.h"

#include <gtest/gtest.h>

#include <string>

namespace vardune {
namespace {

TEST(PercentDecodeTest, DecodesEscapesAndLeavesTheRest) {
  struct Case {
    std::string in;
    std::string out;
    const char* why;
  };
  // After the escapes are decoded the bytes are checked as UTF-8. Worked case: "%+A" reads the
  // sign and the digit A as 10, which gives a newline. "%E2%82" is a cut-short sequence and
  // becomes one U+FFFD. The overlong "%C0%80" becomes two, one for each faulty byte.
  const Case cases[] = {
      {"%41", "A", "upper-case escape"},
      {"%2b", "+", "lower-case hex digits"},
      {"%2B", "+", "an escaped plus stays a plus"},
      {"a+b", "a b", "a bare plus is a blank"},
      {"%+A", "\n", "a sign and one hex digit, read as an integer parser reads it"},
      {"%+", "% ", "too short for a number: the percent stays, the plus is a blank"},
      {"%+G", "% G", "a sign and a non-hex digit: no number"},
      {"%-A", "%-A", "a minus is no sign for an unsigned number"},
      {"%zz", "%zz", "not hexadecimal"},
      {"%4", "%4", "only one byte after the percent"},
      {"x%", "x%", "a percent at the very end"},
      {"%%41", "%A", "the first percent has no number after it, the second has"},
      {"%\xC3\xA9", "%\xC3\xA9", "a non-ASCII character after the percent"},
      {"%FF", "\xEF\xBF\xBD", "a lone byte that is no UTF-8 becomes U+FFFD"},
      {"%E2%82", "\xEF\xBF\xBD", "a cut-short sequence becomes one U+FFFD"},
      {"%E2%82%AC", "\xE2\x82\xAC", "escaped UTF-8 bytes make one character"},
      {"%C0%80", "\xEF\xBF\xBD\xEF\xBF\xBD", "an overlong form: each byte is its own fault"},
      {"https%3A%2F%2Fhost%2F", "https://host/", "an encoded server URL"},
      {"", "", "empty"},
  };
  // The input is quoted in the failure message so that blanks and empty inputs stay visible.
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.in), c.out) << c.why << ": \"" << c.in << "\"";
  }
}

}  // namespace
}  // namespace vardune

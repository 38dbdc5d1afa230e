/*
 * Checks parse_version and is_newer against tables of cases, each carrying a reason that is
 * printed when it fails. The parsing table shows which forms are accepted: leading lower-case v's,
 * one optional plus before each number, and values up to UINT64_MAX; pieces after the third are
 * ignored. is_newer compares a tag with kRunningVersion number by number, major first, and a tag
 * that does not parse is never newer.
 */
#include <gtest/gtest.h>

#include "update/update.h"

namespace vardune::update {
namespace {

TEST(VersionTest, ParsesTheFirstThreeNumbers) {
  struct Case {
    const char* text;
    // std::nullopt means the text must be rejected.
    std::optional<Version> version;
    const char* reason;
  };
  const Case cases[] = {
      {"0.3.5", Version{0, 3, 5}, "the plain form"},
      {"v0.3.6", Version{0, 3, 6}, "a tag's leading v"},
      {"vvv1.0.0", Version{1, 0, 0}, "every leading v goes"},
      {"1.2.3.4", Version{1, 2, 3}, "pieces after the third are ignored"},
      {"1.2.3.", Version{1, 2, 3}, "even an empty fourth one"},
      {"+1.+2.+3", Version{1, 2, 3}, "a plus sign before the digits is allowed"},
      {"0.10.0", Version{0, 10, 0}, "numbers, not text"},
      {"18446744073709551615.0.0", Version{UINT64_MAX, 0, 0}, "the largest number fits"},
      {"18446744073709551616.0.0", std::nullopt, "one more does not"},
      {"1..3", std::nullopt, "an empty piece"},
      {"0.4", std::nullopt, "fewer than three pieces"},
      {"0.4.0-beta", std::nullopt, "a suffix after the digits"},
      {"1.-2.3", std::nullopt, "a sign other than plus"},
      {"1. 2.3", std::nullopt, "a blank"},
      {"1.++2.3", std::nullopt, "one plus only"},
      {"1.+.3", std::nullopt, "a plus needs digits"},
      {"V1.2.3", std::nullopt, "only a lower-case v is dropped"},
      {"", std::nullopt, "nothing at all"},
      {"v", std::nullopt, "nothing after the v"},
  };
  // The text is quoted in the message so blanks and trailing dots in a failing case stay visible.
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.version) << c.reason << ": \"" << c.text << "\"";
}

TEST(VersionTest, ANewerTagIsGreaterThanTheRunningVersion) {
  // Every expectation below is written against 0.3.5, so the test stops here if the running
  // version changes instead of reporting each case wrong.
  ASSERT_EQ(kRunningVersion, "0.3.5");
  struct Case {
    const char* tag;
    bool newer;
    const char* reason;
  };
  const Case cases[] = {
      {"v0.3.6", true, "the next patch"},
      {"0.3.10", true, "10 > 5 as numbers"},
      {"v0.10.0", true, "minor 10 > 3"},
      {"1.0.0", true, "major first"},
      {"0.3.5", false, "the same version"},
      {"v0.3.5", false, "the same version as a tag"},
      {"0.3.4", false, "older"},
      {"0.2.99", false, "older minor outweighs a larger patch"},
      {"0.4", false, "two numbers never count"},
      {"0.4.0-beta", false, "a pre-release suffix never counts"},
      {"latest", false, "not a version at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer(c.tag), c.newer) << c.reason << ": " << c.tag;
}

}  // namespace
}  // namespace vardune::update

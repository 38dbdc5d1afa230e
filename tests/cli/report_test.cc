#include "cli/report.h"

#include <gtest/gtest.h>

#include "base/style.h"

namespace vardune::cli {
namespace {

TEST(ReportTest, ErrorLineJoinsTheCausesOnOneLine) {
  style::set_colors_enabled(false);
  const Error error("Could not start", Error("Could not listen", Error("Address in use")));
  EXPECT_EQ(error_line(error), "✗ Could not start: Could not listen: Address in use\n");
  // A server's reason can never move the cursor or end the line early.
  EXPECT_EQ(error_line(Error("Server said: bad\n\x1b[2Jthing")), "✗ Server said: bad\\n\\x1b[2Jthing\n");

  style::set_colors_enabled(true);
  EXPECT_EQ(error_line(Error("nope")), "\x1b[1;31m✗\x1b[0m nope\n");
  style::set_colors_enabled(false);
}

TEST(ReportTest, TheNextStepGoesOnALineOfItsOwn) {
  style::set_colors_enabled(false);
  // Wrapped after the hint was given, as an error is on its way up: the hint stays.
  const Error error = Error("wrong version number").with_hint("try http://relay.test:8080").context("Could not connect");
  EXPECT_EQ(error_line(error), "✗ Could not connect: wrong version number\n  try http://relay.test:8080\n");
  EXPECT_EQ(error_line(Error("nope").with_hint("try\x1b[2J this")), "✗ nope\n  try\\x1b[2J this\n");
}

}  // namespace
}  // namespace vardune::cli

/*
 * Tests an error type that chains causes under context messages, and the Result and Status
 * wrappers built on it. context() adds an outer message above an error, and to_string() prints the
 * whole chain on one line, outermost first, joined by ": ". A server code is kept as a field, not
 * read from text, and is printed in parentheses after its own message. Result holds either a value
 * or an Error, and Status holds nothing or an Error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace vardune {
namespace {

TEST(ErrorTest, ChainPrintsOnOneLineOutermostFirst) {
  Error inner("Connection refused");
  Error e = Error("Could not reach the server", std::move(inner)).context("Could not start the login");
  EXPECT_EQ(e.message(), "Could not start the login");
  EXPECT_EQ(e.to_string(), "Could not start the login: Could not reach the server: Connection refused");
  // Three links: the context, the message built with a cause, and that cause.
  EXPECT_EQ(e.chain().size(), 3u);
}

// Callers decide by the server's code: context added on the way up must not hide it, and text
// that merely looks like a code is none.
TEST(ErrorTest, ServerCodeIsAFieldThatContextKeeps) {
  struct Case {
    Error error;
    std::string code;
    std::string text;
    const char* why;
  };
  // The third row shows that a code written only inside the message text is not taken as a server
  // code. The fourth shows that a system error code adds its own message ("Connection refused")
  // but sets no server code.
  const Case cases[] = {
      {Error::from_server("Invalid token", "unauthorized"), "unauthorized", "Invalid token (unauthorized)",
       "the server's answer"},
      {Error::from_server("Invalid token", "unauthorized").context("Registration failed").context("Could not start"),
       "unauthorized", "Could not start: Registration failed: Invalid token (unauthorized)", "under two contexts"},
      {Error("Share not found (not_found)"), "", "Share not found (not_found)", "a code in text only"},
      {Error::from_code(std::make_error_code(std::errc::connection_refused)).context("Could not connect"), "",
       "Could not connect: Connection refused", "no answer of the server"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.server_code(), c.code) << c.why;
    EXPECT_EQ(c.error.to_string(), c.text) << c.why;
  }
  // without_causes() keeps only the outermost message, yet the server code from the dropped cause
  // stays reachable.
  const Error outer = Error::from_server("Gone", "not_found").context("Could not join");
  EXPECT_EQ(outer.without_causes().to_string(), "Could not join");
  EXPECT_EQ(outer.without_causes().server_code(), "not_found");
}

TEST(ErrorTest, SystemCodeSurvivesContext) {
  auto e = Error::from_code(std::make_error_code(std::errc::connection_refused)).context("Could not connect");
  // The system error code is still reachable from the outer error after context is added.
  EXPECT_EQ(e.code(), std::make_error_code(std::errc::connection_refused));
  EXPECT_EQ(e.to_string(), "Could not connect: Connection refused");
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 7;
  Result<int> bad = Error("nope");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  // A default-constructed Status counts as success.
  Status done;
  Status failed = Error("broken");
  EXPECT_TRUE(done.ok());
  EXPECT_EQ(failed.error().to_string(), "broken");
  // A Result<std::string> accepts a string literal directly.
  Result<std::string> converted = "text";
  EXPECT_EQ(*converted, "text");
}

TEST(QuotedForMessageTest, EscapesWhatWouldBreakTheLine) {
  struct Case {
    std::string text;
    std::string quoted;
    const char* why;
  };
  const Case cases[] = {
      {"plain", "\"plain\"", "printable text stays"},
      {"say \"hi\" \\", "\"say \\\"hi\\\" \\\\\"", "quotes and backslashes"},
      {"a\nb\r\t", "\"a\\nb\\r\\t\"", "the short escapes"},
      {std::string("a\0b", 3), "\"a\\0b\"", "NUL"},
      {"\x1b[31m\x7f", "\"\\u{1b}[31m\\u{7f}\"", "ESC and DEL in hex"},
      {"\xc2\x85\xc2\x9f", "\"\\u{85}\\u{9f}\"", "C1 controls"},
      {"caf\xc3\xa9 \xc2\xa0", "\"caf\xc3\xa9 \xc2\xa0\"", "other non-ASCII, no-break space included, stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_for_message(c.text), c.quoted) << c.why;
}

}  // namespace
}  // namespace vardune

/*
 * Checks how one argument is quoted so the Windows runtime splits it back out unchanged, and how a
 * program and its arguments are joined into one command line. Each table row carries the reason
 * that is printed when it fails.
 */
#include "base/command_line.h"

#include <gtest/gtest.h>

namespace vardune {
namespace {

TEST(WindowsCommandLineTest, ArgumentsAreQuotedSoTheRuntimeGivesThemBack) {
  struct Case {
    const char* argument;
    const char* quoted;
    const char* reason;
  };
  // Worked case: in `a\"b` the one backslash before the quote is doubled and the quote gets its
  // own backslash, giving `a\\\"b`. A backslash not followed by a quote, as in `C:\dir\`, stays
  // single.
  const Case cases[] = {
      {"/f", "/f", "plain words stand as they are"},
      {"", "\"\"", "an empty argument must still count as one"},
      {"URL Protocol", "\"URL Protocol\"", "a blank would split it"},
      {"a\tb", "\"a\tb\"", "so would a tab"},
      {R"(C:\Program Files\vardune\vardune.exe,0)", R"("C:\Program Files\vardune\vardune.exe,0")",
       "backslashes before anything but a quote are literal"},
      {R"("C:\x y\vardune.exe" gui "%1")", R"("\"C:\x y\vardune.exe\" gui \"%1\"")", "inner quotes get a backslash"},
      {R"(say"hi)", R"(say\"hi)", "a quote without blanks is escaped, not enclosed"},
      {R"(a\"b)", R"(a\\\"b)", "backslashes before a quote are doubled"},
      {R"(C:\dir with blank\)", R"("C:\dir with blank\\")", "a trailing backslash must not escape the closing quote"},
      {R"(C:\dir\)", R"(C:\dir\)", "without quotes around it a trailing backslash is literal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_windows_argument(c.argument), c.quoted) << c.reason << ": " << c.argument;
  }
}

TEST(WindowsCommandLineTest, ProgramIsAlwaysQuotedAndArgumentsFollowWithBlanks) {
  // The program is enclosed in quotes although "reg" is plain, while plain arguments such as add
  // stay bare and are separated by single blanks.
  EXPECT_EQ(windows_command_line("reg", {"add", R"(HKCU\x)", "/d", R"("C:\a b\vardune.exe" gui "%1")"}),
            R"("reg" add HKCU\x /d "\"C:\a b\vardune.exe\" gui \"%1\"")");
  EXPECT_EQ(windows_command_line("reg", {}), "\"reg\"");
}

}  // namespace
}  // namespace vardune

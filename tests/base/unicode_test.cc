/*
 * Checks the unicode helpers against tables of cases. trim removes only code points with the
 * White_Space property from both ends. to_upper and to_lower apply full case mappings, which can
 * change the number of code points. is_valid_utf8 rejects malformed byte sequences, and
 * display_width counts terminal columns. Each row carries a reason that is streamed into the
 * failure message, so a failing row names itself.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

namespace vardune::unicode {
namespace {

TEST(UnicodeTest, TrimRemovesWhiteSpacePropertyOnly) {
  struct Case {
    std::string_view in, out, why;
  };
  // The last rows show that trim leaves a string alone when nothing at its ends has White_Space:
  // zero-width space, U+180E and invalid bytes all stay in place.
  const Case cases[] = {
      {"  a b  ", "a b", "ASCII blanks, inner blank kept"},
      {"\t\n\v\f\ra\r\n", "a", "ASCII control white space"},
      {"\u00A0x\u3000", "x", "no-break space and ideographic space"},
      {"\u2000\u200Ax\u2028\u2029\u202F\u205F\u1680\u0085", "x", "the general-punctuation spaces, NEL"},
      {"\u200Bx\u200B", "\u200Bx\u200B", "zero-width space is not White_Space"},
      {"\u180Ex", "\u180Ex", "Mongolian vowel separator is not White_Space any more"},
      {"   ", "", "only blanks"},
      {"", "", "empty"},
      {"\xff a \xff", "\xff a \xff", "invalid bytes are not space"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.why;
}

TEST(UnicodeTest, FullCaseMapping) {
  struct Case {
    std::string_view in, upper, lower, why;
  };
  // Unlike trim, case mapping replaces an invalid byte with U+FFFD in both directions. U+0130
  // lower-cases to "i" followed by combining U+0307, while sharp s and the ligature only grow when
  // upper-cased.
  const Case cases[] = {
      {"de", "DE", "de", "ASCII"},
      {"\u00DF", "SS", "\u00DF", "sharp s becomes two letters"},
      {"\uFB01", "FI", "\uFB01", "ligature fi"},
      {"\u0131", "I", "\u0131", "dotless i upper-cases to ASCII"},
      {"\u017F", "S", "\u017F", "long s"},
      {"\u212A", "\u212A", "k", "Kelvin sign lower-cases to ASCII k"},
      {"\u0130", "\u0130", "i\u0307", "capital I with dot lower-cases to two code points"},
      {"\u00E9t\u00E9", "\u00C9T\u00C9", "\u00E9t\u00E9", "Latin-1 accents"},
      {"\u0390", "\u0399\u0308\u0301", "\u0390", "one code point to three"},
      {"T\u00D6R", "T\u00D6R", "t\u00F6r", "mixed"},
      {"\xff", "\uFFFD", "\uFFFD", "invalid byte becomes the replacement character"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_upper(c.in), c.upper) << c.why;
    EXPECT_EQ(to_lower(c.in), c.lower) << c.why;
  }
}

TEST(UnicodeTest, Utf8Validation) {
  struct Case {
    std::string_view in;
    bool valid;
    std::string_view why;
  };
  // The NUL row passes an explicit length of 3, because a string_view built from the bare literal
  // would stop at the first NUL.
  const Case cases[] = {
      {"plain", true, "ASCII"},
      {"\u00E9\u4E2D\U0001F600", true, "two, three and four bytes"},
      {"\xC3", false, "truncated sequence"},
      {"\xC0\xAF", false, "overlong slash"},
      {"\xE0\x80\xAF", false, "overlong three-byte"},
      {"\xED\xA0\x80", false, "surrogate"},
      {"\xF4\x90\x80\x80", false, "past U+10FFFF"},
      {"\x80", false, "lone continuation byte"},
      {"\xFF", false, "never valid"},
      {std::string_view("a\0b", 3), true, "NUL is valid UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.why;
}

TEST(UnicodeTest, DisplayWidth) {
  EXPECT_EQ(display_width("abc"), 3u);
  EXPECT_EQ(display_width("\u4E2D\u6587"), 4u);  // wide CJK
  EXPECT_EQ(display_width("e\u0301"), 1u);       // combining acute
  EXPECT_EQ(display_width("\U0001F600"), 2u);    // emoji
  EXPECT_EQ(display_width("\u00B7"), 1u);
}

}  // namespace
}  // namespace vardune::unicode

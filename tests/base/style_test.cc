/*
 * Tests three pieces of terminal styling: the decision whether to colour output, which takes the
 * terminal state and the TERM, NO_COLOR, CLICOLOR and CLICOLOR_FORCE values; painting text with
 * ANSI escapes; and rewriting control characters so that printed text cannot drive the terminal.
 */
#include "base/style.h"

#include <gtest/gtest.h>

namespace vardune::style {
namespace {

TEST(StyleTest, ColourDecision) {
  using O = std::optional<std::string>;
  struct Case {
    bool tty;
    O term, no_color, clicolor, force;
    bool on;
    const char* why;
    // This defaults to true, so only the last two rows describe a console that would print escapes
    // as text.
    bool escapes = true;
  };
  // The order of precedence, as these rows show: a console that cannot show escapes never gets
  // colour, even when forced. Otherwise, a CLICOLOR_FORCE other than "0" turns colour on even with
  // no terminal or with NO_COLOR set. A non-empty NO_COLOR, CLICOLOR=0 or TERM=dumb turns it off.
  const Case cases[] = {
      {true, "xterm", {}, {}, {}, true, "a terminal"},
      {false, "xterm", {}, {}, {}, false, "output is a file"},
      {true, "dumb", {}, {}, {}, false, "dumb terminal"},
      {true, {}, {}, {}, {}, true, "TERM unset on a terminal"},
      {true, "xterm", "1", {}, {}, false, "NO_COLOR"},
      {true, "xterm", "", {}, {}, true, "empty NO_COLOR is ignored"},
      {true, "xterm", {}, "0", {}, false, "CLICOLOR=0"},
      {false, {}, {}, {}, "1", true, "CLICOLOR_FORCE into a file"},
      {true, "xterm", "1", {}, "1", true, "CLICOLOR_FORCE beats NO_COLOR"},
      {false, {}, {}, {}, "0", false, "CLICOLOR_FORCE=0 forces nothing"},
      {true, "xterm", {}, {}, {}, false, "a console that would print escapes as text", false},
      {true, {}, {}, {}, "1", false, "not even when forced", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_colors(c.tty, c.escapes, c.term, c.no_color, c.clicolor, c.force), c.on) << c.why;
  }
}

TEST(StyleTest, PaintWritesEscapesOnlyWithColour) {
  // Bold and green are combined into one sequence, 1;32, and the text is followed by a reset. A
  // style with neither bold nor a colour writes no escapes.
  EXPECT_EQ(paint("ok", {.color = Color::kGreen, .bold = true}, true), "\x1b[1;32mok\x1b[0m");
  EXPECT_EQ(paint("ok", {.color = Color::kGreen, .bold = true}, false), "ok");
  EXPECT_EQ(paint("x", {}, true), "x");
  // Colour is switched off first, so the marks compare as bare symbols.
  set_colors_enabled(false);
  EXPECT_EQ(mark_ok() + mark_warn() + mark_update() + mark_online() + mark_offline() + mark_error(), "✓!↑●○✗");
}

TEST(StyleTest, ControlCharactersBecomeVisible) {
  struct Case {
    std::string_view in, out, why;
  };
  const Case cases[] = {
      {"/index.html", "/index.html", "plain path"},
      {"/a\x1b[2Jb", "/a\\x1b[2Jb", "an escape sequence that would clear the screen"},
      {"line\nnext\ttab\rback", "line\\nnext\\ttab\\rback", "the common escapes"},
      {"\x07\x7f", "\\x07\\x7f", "bell and DEL"},
      {"\u009b31m", "\\u{9b}31m", "C1 control sequence introducer"},
      {"caf\u00e9 \u4e2d", "caf\u00e9 \u4e2d", "printable Unicode passes"},
      {"a\xffz", "a\uFFFDz", "a byte that is not UTF-8"},
      {std::string_view("a\0b", 3), "a\\x00b", "NUL"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control(c.in), c.out) << c.why;
}

}  // namespace
}  // namespace vardune::style

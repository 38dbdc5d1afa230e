#include "tui/dashboard.h"

#include <gtest/gtest.h>

namespace vardune::tui {
namespace {

// Raw mode hands Control chords over as control codes; each must land on the key it stands for.
TEST(TuiDashboardTest, RawModeCharactersBecomeKeys) {
  struct Case {
    char32_t in;
    const char* why;
    Key::Kind kind;
    char32_t ch;
    bool ctrl;
    bool stops;  // whether the run is asked to stop
  } cases[] = {
      {U'q', "q quits", Key::Kind::kChar, U'q', false, true},
      {3, "Ctrl+C quits although raw mode sends no signal", Key::Kind::kChar, U'c', true, true},
      {U'c', "a plain c copies, it does not quit", Key::Kind::kChar, U'c', false, false},
      {U'Q', "an upper-case Q is not q", Key::Kind::kChar, U'Q', false, false},
      {17, "Ctrl+Q acts as q", Key::Kind::kChar, U'q', true, true},
      {4, "Ctrl+D is d with Control", Key::Kind::kChar, U'd', true, false},
      {U'\t', "Tab stays a character", Key::Kind::kChar, U'\t', false, false},
      {U'\r', "Enter stays a character", Key::Kind::kChar, U'\r', false, false},
      {27, "Esc", Key::Kind::kEscape, 0, false, false},
      {U'é', "a character beyond ASCII", Key::Kind::kChar, U'é', false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Key key = key_for_char(c.in);
    EXPECT_EQ(key.kind, c.kind);
    EXPECT_EQ(key.ch, c.ch);
    EXPECT_EQ(key.ctrl, c.ctrl);
    int stops = 0;
    Effects fx;
    fx.stop = [&stops] { ++stops; };
    fx.copy = [](std::string_view) { return vardune::Status(Error("no clipboard")); };
    fx.open = [](std::string_view) { return vardune::Status(); };
    App app("https://relay.test", "ann", "127.0.0.1:3000", std::nullopt, false, fx);
    handle_key(app, key);
    EXPECT_EQ(stops, c.stops ? 1 : 0);
  }
}

// Cells carry UTF-8; the terminal library gets wide characters. Decoding must not depend on the
// C library's locale, which on Windows is a legacy code page (a border would turn into three
// Latin-1 letters there).
TEST(TuiDashboardTest, CellSymbolsBecomeWideCharacters) {
  constexpr bool kWide32 = sizeof(wchar_t) >= 4;
  struct Case {
    std::string_view symbol;
    std::wstring wide;
    const char* why;
  } cases[] = {
      {"a", L"a", "ASCII"},
      {"\u2500", L"\u2500", "a border: three bytes, one character"},
      {"\u25CF", L"\u25CF", "the online mark"},
      {"\u00B7", L"\u00B7", "the separator dot: two bytes whose first is also a Latin-1 letter"},
      {"\u4E2D", L"\u4E2D", "a wide character"},
      {"e\u0301", L"e\u0301", "a letter with a combining accent stays one cell of two characters"},
      {"\xFF", L"\uFFFD", "a byte that is not UTF-8"},
      {"\xE2\x94", L"\uFFFD\uFFFD", "a cut-off sequence"},
      {"\U0001F600", kWide32 ? std::wstring(1, static_cast<wchar_t>(0x1F600)) : std::wstring(L"\uFFFD"),
       "past U+FFFF: itself where wchar_t holds it"},
      {"a\u0301\u0302\u0303\u0304\u0305\u0306", L"a\u0301\u0302\u0303\u0304", "at most the cell's room"},
  };
  for (const Case& c : cases) EXPECT_EQ(cell_characters(c.symbol, 5), c.wide) << c.why;
}

}  // namespace
}  // namespace vardune::tui

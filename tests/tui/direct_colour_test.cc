// 24-bit colour on terminals that say so through COLORTERM: when it is asked for, and that the
// description made for it really draws the colours as given.
#include "tui/direct_colour.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "support/process_run.h"
#include "support/test_env.h"

#include <ncursesw/curses.h>

namespace vardune::tui {
namespace {

namespace fs = std::filesystem;

TEST(DirectColourTest, ColortermValuesThatAskForIt) {
  const struct {
    std::optional<std::string> colorterm;
    bool direct;
  } cases[] = {
      {"truecolor", true}, {"24bit", true}, {std::nullopt, false}, {"", false}, {"256", false}, {"yes", false},
  };
  for (const auto& c : cases) EXPECT_EQ(colorterm_says_direct(c.colorterm), c.direct) << c.colorterm.value_or("(unset)");
}

// The description compiles against a 256-colour terminal, and the terminal library then writes
// the colour it is given as 24-bit, and the basic colours as before.
TEST(DirectColourTest, TheVariantDrawsTheColourGiven) {
#ifdef _WIN32
  GTEST_SKIP() << "compiles a terminal description with tic; the Windows ncurses reads no terminfo folder";
#else
  auto probe = platform::run_process({"tic", "-V"}, {.capture_output = true});
  if (!probe || probe->exit_code != 0) GTEST_SKIP() << "the terminal database compiler is not installed";
  testing::ScratchHome home("direct-colour");
  const fs::path db = home.dir() / "terminfo";
  fs::create_directories(db);
  auto compiled = platform::run_process({"tic", "-x", "-o", db.string(), "-"},
                                        {.input = direct_colour_source("vardune-test-direct", "xterm-256color"),
                                         .capture_output = true});
  ASSERT_TRUE(compiled.ok());
  ASSERT_EQ(compiled->exit_code, 0) << compiled->err;

  const char* saved = std::getenv("TERMINFO");
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("TERMINFO", db.c_str(), 1);
  const fs::path drawn = home.dir() / "drawn";
  FILE* out = std::fopen(drawn.c_str(), "w");
  FILE* in = std::fopen("/dev/null", "r");
  SCREEN* screen = newterm("vardune-test-direct", out, in);
  if (before) {
    ::setenv("TERMINFO", before->c_str(), 1);
  } else {
    ::unsetenv("TERMINFO");
  }
  ASSERT_NE(screen, nullptr);
  start_color();
  use_default_colors();
  EXPECT_GE(COLORS, 1 << 24);
  ASSERT_EQ(init_extended_pair(1, (20 << 16) | (184 << 8) | 166, -1), OK);
  ASSERT_EQ(init_extended_pair(2, COLOR_WHITE, -1), OK);
  attr_set(A_NORMAL, 1, nullptr);
  mvaddstr(0, 0, "teal");
  attr_set(A_NORMAL, 2, nullptr);
  mvaddstr(1, 0, "white");
  refresh();
  endwin();
  delscreen(screen);
  std::fclose(out);
  std::fclose(in);
  const std::string bytes = testing::read_all(drawn);
  EXPECT_NE(bytes.find("\x1b[38;2;20;184;166mteal"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("\x1b[37mwhite"), std::string::npos) << bytes;
#endif
}

}  // namespace
}  // namespace vardune::tui

// The console spinner: its line always fits one terminal row, and it stays off the terminal
// while something else (a prompt) holds it.
#include "cli/spinner.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/unicode.h"

namespace vardune::cli {
namespace {

using namespace std::chrono_literals;

// Each case gives spinner_line the frame "⠁" and a message. The frame and its space take two
// columns, so 12 columns leave a budget of 11 and room for nine message columns, "Connectin".
TEST(SpinnerLineTest, CutToTheTerminalWidthByDisplayWidth) {
  // Wide characters: 9 columns leave 6 for the message, which is three wide characters. 10 columns
  // leave 7, and the fourth wide character needs 2, so it is dropped rather than split. For the
  // combining case, 5 columns leave 2, taken by the two accented e's, so the last plain e goes.
  const struct {
    std::string message;
    std::optional<int> columns;
    std::string want;
    const char* why;
  } cases[] = {
      {"Connecting to server...", std::nullopt, "⠁ Connecting to server...", "width unknown: all of it"},
      {"Connecting to server...", 80, "⠁ Connecting to server...", "fits"},
      {"Connecting to server...", 12, "⠁ Connectin", "cut so that the line takes columns - 1"},
      {"Connecting", 13, "⠁ Connecting", "exactly columns - 1: whole"},
      {"Connecting", 12, "⠁ Connectin", "one column short: cut"},
      {"日本語のエラー", 9, "⠁ 日本語", "wide characters count two"},
      {"日本語のエラー", 10, "⠁ 日本語", "a wide character that does not fit whole is left out"},
      {"e\xCC\x81" "e\xCC\x81" "e", 5, "⠁ e\xCC\x81" "e\xCC\x81", "combining marks take no column"},
      {"anything", 0, "⠁ anything", "a width of 0 says nothing"},
  };
  for (const auto& c : cases) {
    const std::string line = spinner_line("⠁", c.message, c.columns);
    EXPECT_EQ(line, c.want) << c.why;
    // Besides the exact text, any case with a known positive width checks that the line stays
    // strictly narrower than the terminal.
    if (c.columns && *c.columns > 0) {
      EXPECT_LT(unicode::display_width(line), static_cast<std::size_t>(*c.columns)) << c.why;
    }
  }
}

// What a spinner wrote to its terminal, safe to read while it ticks.
struct Terminal {
  // Guards err, which the spinner's err callback appends to while the test thread reads it through
  // seen().
  std::mutex mu;
  std::string err;
  std::string seen() {
    std::lock_guard l(mu);
    return err;
  }
  // The err callback captures this, so a Terminal must outlive every spinner given its io. out
  // throws its text away, and the 5 ms tick keeps the waits in these tests short.
  ConsoleIo io() {
    return ConsoleIo{
        .out = [](std::string_view) {},
        .err = [this](std::string_view s) { std::lock_guard l(mu); err += s; },
        .err_is_terminal = true,
        .tick = 5ms,
    };
  }
};

TEST(SpinnerHoldTest, AHoldErasesTheSpinnerAndKeepsItOffUntilItEnds) {
  Terminal t;
  SpinnerSlot slot;
  // The loop below waits up to 400 × 5 ms, two seconds, for a line drawn with the "⠉" frame, so
  // the spinner is known to be ticking before the hold begins.
  spinner_start(slot, "Connecting to server...", t.io());
  // Let it tick a few times.
  for (int i = 0; i < 400 && t.seen().find("⠉ ") == std::string::npos; ++i) std::this_thread::sleep_for(5ms);
  std::size_t held_at = 0;
  {
    const SpinnerHold hold;
    const std::string at_hold = t.seen();
    // \r returns to the start of the row and ESC[2K erases the whole line, so the hold leaves the
    // row blank.
    EXPECT_TRUE(at_hold.ends_with("\r\x1b[2K")) << "the spinner is erased when the hold begins";
    held_at = at_hold.size();
    // Twenty ticks' time: none of them may draw.
    std::this_thread::sleep_for(100ms);
    // Starting again on the same slot while held must also draw nothing; the new message appears
    // only after the hold.
    spinner_start(slot, "Reconnecting...", t.io());
    EXPECT_EQ(t.seen().size(), held_at) << "drawn while held: " << t.seen().substr(held_at);
  }
  // Only output after the hold's starting point is searched, so a match there was drawn once the
  // hold ended.
  const std::string after = t.seen().substr(held_at);
  EXPECT_NE(after.find("Reconnecting..."), std::string::npos) << "drawn again, with its new message, when the hold ends";
  // Clearing ends with the same erase sequence, leaving the row blank.
  spinner_clear(slot);
  EXPECT_TRUE(t.seen().ends_with("\r\x1b[2K"));
}

TEST(SpinnerHoldTest, HoldsNestAndASpinnerStartedDuringOneWaitsForIt) {
  Terminal t;
  SpinnerSlot slot;
  {
    const SpinnerHold outer;
    {
      const SpinnerHold inner;
      // The spinner starts under two holds; ending the inner one alone must not let it draw.
      spinner_start(slot, "Connecting to server...", t.io());
    }
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(t.seen(), "") << "the outer hold still keeps it off";
  }
  // It draws once the outer hold, the last one left, ends.
  EXPECT_NE(t.seen().find("Connecting to server..."), std::string::npos);
  spinner_clear(slot);
}

}  // namespace
}  // namespace vardune::cli

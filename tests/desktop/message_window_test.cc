// The small window that tells a person without a terminal why a link was not handed over, drawn
// on a toolkit context without a display.
#include "gui/message_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/drawn_text.h"
#include "desktop/headless.h"
#include "gui/fonts.h"
#include "gui/instance.h"

namespace vardune::gui::testing {
namespace {

// The drawn lines of `face` joined: with a blank where text wrapped between words, with nothing
// where it wrapped inside one (a link has no blanks).
std::string drawn(const ImFont* face, const char* joint) {
  std::string text;
  for (const std::string& line : drawn_lines(face)) text += (text.empty() ? "" : joint) + line;
  return text;
}

struct Drawn {
  Headless toolkit;
  MessageText text;
  MessageAction last;
  void frame() {
    toolkit.frame([&] { last = draw_message(text, 20); });
  }
};

// What the person reads: the sentence, the next step with the command that ends the desktop, and
// the link, cut short when it would not fit (8 KiB ones are refused), never past the window.
TEST(MessageWindow, ShowsTheReasonTheNextStepAndTheLink) {
  const Error failure = instance::no_answer_error(4242);
  const std::string short_link = "vardune://invite/abc?server=https%3A%2F%2Frelay.example";
  const std::string long_link = "http://127.0.0.1:9/@vardune/connect/" + std::string(9000, 'k');
  struct Case {
    std::string link;
    std::string shown;
    const char* why;
  };
  const Case cases[] = {
      {short_link, short_link, "a link as it came"},
      {long_link, long_link.substr(0, kMessageLinkShown) + "\u2026", "a link too long for the window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Drawn d;
    d.text = MessageText{failure.to_string(), failure.hint(), c.link, std::nullopt};
    // What the window draws, without the test window's own frame around it.
    float right_most = 0;
    d.toolkit.frame([&] {
      const ImDrawList* list = ImGui::GetWindowDrawList();
      const int from = list->VtxBuffer.Size;
      d.last = draw_message(d.text, 20);
      for (int i = from; i < list->VtxBuffer.Size; ++i) right_most = std::max(right_most, list->VtxBuffer[i].pos.x);
    });
    EXPECT_EQ(drawn(font(Family::kSemibold, 16), " "), "A vardune desktop (process 4242) is running but does not answer");
    EXPECT_EQ(drawn(font(Family::kProportional, 13.5f), " "), failure.hint());
    EXPECT_EQ(drawn(font(Family::kMonospace, 12), ""), c.shown);
    EXPECT_TRUE(drawn_word(font(Family::kProportional, 14), "Copy")) << "the copy button";
    EXPECT_TRUE(drawn_word(font(Family::kSemibold, 14), "Close")) << "the close button";
    // All of it inside the window, the buttons included.
    EXPECT_LE(right_most, ImGui::GetIO().DisplaySize.x) << "drawn past the right edge";
  }
}

TEST(MessageWindow, CopyCloseEscapeAndWhatTheCopyDid) {
  Drawn d;
  d.text = MessageText{"A vardune desktop is running but does not answer", "Try again", "vardune://x", std::nullopt};
  d.frame();
  d.frame();
  // The buttons sit at the bottom right of the window's content, "Close" last.
  const float bottom = ImGui::GetIO().DisplaySize.y - 20 - 17;
  const float right = ImGui::GetIO().DisplaySize.x - 20;
  bool copied = false, closed = false;
  d.toolkit.click(ImVec2(right - 96 - 8 - 56, bottom), [&] {
    d.last = draw_message(d.text, 20);
    copied |= d.last.copy;
    closed |= d.last.close;
  });
  EXPECT_TRUE(copied && !closed) << "Copy link";
  copied = closed = false;
  d.toolkit.click(ImVec2(right - 48, bottom), [&] {
    d.last = draw_message(d.text, 20);
    copied |= d.last.copy;
    closed |= d.last.close;
  });
  EXPECT_TRUE(closed && !copied) << "Close";
  d.toolkit.press_escape();
  d.frame();
  EXPECT_TRUE(d.last.close) << "Escape";

  struct Case {
    Status copy;
    std::string line;
    const char* why;
  };
  const Case cases[] = {
      {Status(), "Copied", "the clipboard took it"},
      {Status(Error("No clipboard tool is installed")), "No clipboard tool is installed", "why it did not"},
  };
  for (const auto& c : cases) {
    d.text.copied = c.copy;
    d.frame();
    EXPECT_TRUE(drawn(font(Family::kProportional, 13), " ").find(c.line) != std::string::npos) << c.why;
  }
}

}  // namespace
}  // namespace vardune::gui::testing

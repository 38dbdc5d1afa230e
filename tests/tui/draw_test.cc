#include "tui/draw.h"

#include <gtest/gtest.h>

namespace vardune::tui {
namespace {

std::string screen_text(const Buffer& buf) {
  std::string out;
  for (int y = 0; y < buf.height(); ++y) out += buf.row_text(y) + "\n";
  return out;
}

TEST(TuiDrawTest, FirstFrameBeforeRegistration) {
  const auto now = Clock::now();
  Effects fx;
  fx.now = [now] { return now; };
  App app("https://relay.test", "ann", "http://localhost:3000", std::nullopt, false, fx);
  Buffer buf(120, 40);
  draw(buf, app, now);
  const std::string text = screen_text(buf);
  EXPECT_NE(buf.row_text(0).find("⠋ connecting"), std::string::npos) << text;
  EXPECT_NE(text.find("Local      http://localhost:3000"), std::string::npos) << text;
  EXPECT_NE(text.find("Waiting for the first request"), std::string::npos) << text;
  EXPECT_NE(text.find("p50     0ms"), std::string::npos) << text;
  EXPECT_NE(buf.row_text(39).find("q quit  ·  ↑↓ select  ·  c copy url  ·  o open in browser  ·  d dashboard"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace vardune::tui

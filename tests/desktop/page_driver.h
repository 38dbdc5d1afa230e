// Drives the pages of a shown desktop window the way a person does: finds a control by the name
// the pages give it (the hook's "where"), clicks its middle, types into the focused field, and
// reads what the pages show ("page-state") and what is on screen.
#pragma once

#include <optional>
#include <string>

#include "desktop/screen_checks.h"

namespace vardune::gui::testing {

class PageDriver {
 public:
  PageDriver(XServer& x, Desktop& desktop) : x_(x), desktop_(desktop), shown_{x, desktop} {}

  /// Waits for the window to be shown, placed and focused.
  bool shown() { return shown_.wait(); }

  struct Rect {
    float x0, y0, x1, y1;
    int cx() const { return static_cast<int>((x0 + x1) / 2); }
    int cy() const { return static_cast<int>((y0 + y1) / 2); }
  };
  /// Where the control `name` was drawn, once it is drawn (within `limit`).
  std::optional<Rect> where(const std::string& name, std::chrono::milliseconds limit = kPatience);
  /// Clicks the middle of `name`; false when it never showed.
  bool click(const std::string& name);
  /// Picks `option` in the combo `combo` and waits for `appears` to be drawn, picking again while
  /// it is not: a click that lands while the combo's list is still placing itself is lost.
  bool choose(const std::string& combo, const std::string& option, const std::string& appears);
  /// Clicks into the field `name` and types `text` (replacing nothing: fields start empty here).
  bool type_into(const std::string& name, const std::string& text);
  /// Presses a key (xdotool's names: "Return", "Escape").
  void key(const std::string& key);

  /// The whole "page-state" answer, or the text answer to "page-state KEY".
  std::string page_state(const std::string& key = "");
  /// The value of `key` in the whole answer ("linked", "tunnels", "tunnel1", ...).
  std::string value(const std::string& key);
  /// Waits until `key` reads `wanted`.
  bool wait_for(const std::string& key, const std::string& wanted, std::chrono::milliseconds limit = kPatience);
  /// Waits until the text answer to "page-state KEY" reads `wanted`.
  bool wait_for_text(const std::string& key, const std::string& wanted, std::chrono::milliseconds limit = kPatience);

  /// A screenshot taken once the window has drawn everything asked so far.
  Screen screen();
  /// Whether any pixel of `rect` (window coordinates) is within `tolerance` of `colour`.
  bool shows_colour(const Screen& screen, const Rect& rect, Screen::Pixel colour, int tolerance = 6);
  Screen::Pixel pixel(const Screen& screen, int wx, int wy) const { return shown_.pixel(screen, wx, wy); }
  /// Where the window is on screen (for cutting it out of a screenshot).
  XServer::Geometry area() const { return shown_.at; }

 private:
  XServer& x_;
  Desktop& desktop_;
  Shown shown_;
};

}  // namespace vardune::gui::testing

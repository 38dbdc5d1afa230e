/*
 * Each query syncs the desktop first, so answers and screenshots reflect what the window has
 * drawn; lookups poll through eventually until their limit.
 */
#include "desktop/page_driver.h"

#include <sstream>

namespace vardune::gui::testing {

std::optional<PageDriver::Rect> PageDriver::where(const std::string& name, std::chrono::milliseconds limit) {
  std::optional<Rect> found;
  eventually(
      [&] {
        // Syncing on each try lets a control drawn by a later frame be found; a reply of a word
        // and four numbers, such as "where 10 20 110 44", fills the rect, while a shorter reply
        // leaves found empty and the poll goes on.
        desktop_.sync();
        std::istringstream answer(desktop_.ask("where " + name));
        std::string word;
        Rect r{};
        if (answer >> word >> r.x0 >> r.y0 >> r.x1 >> r.y1) found = r;
        return found.has_value();
      },
      limit);
  return found;
}

bool PageDriver::click(const std::string& name) {
  const auto at = where(name);
  if (!at) return false;
  // The middle is rounded down: for that rect, x = (10+110)/2 = 60 and y = 32.
  shown_.click(at->cx(), at->cy());
  desktop_.sync();
  return true;
}

bool PageDriver::choose(const std::string& combo, const std::string& option, const std::string& appears) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  // Retries until kPatience runs out; a click on the option that finds nothing restarts the loop,
  // and false comes early only when the combo itself never shows.
  while (std::chrono::steady_clock::now() < until) {
    // A list left open by the lost click is used as it is: clicking the combo again would close it.
    if (!where(option, std::chrono::milliseconds(300)) && !click(combo)) return false;
    if (!click(option)) continue;
    if (where(appears, std::chrono::seconds(5))) return true;
  }
  return false;
}

bool PageDriver::type_into(const std::string& name, const std::string& text) {
  if (!click(name)) return false;
  const bool typed = x_.xdotool({"type", "--delay", "8", text});
  desktop_.sync();
  return typed;
}

// The toolkit reads which keys are down once per frame: a press and its release that both arrive
// between two frames (a loaded machine) would go unseen, so a frame is drawn in between.
void PageDriver::key(const std::string& key) {
  x_.xdotool({"keydown", key});
  desktop_.sync();
  x_.xdotool({"keyup", key});
  desktop_.sync();
}

std::string PageDriver::page_state(const std::string& key) {
  std::string answer = desktop_.ask(key.empty() ? "page-state" : "page-state " + key);
  const std::string head = "page-state";
  // A reply without the page-state head comes back wrapped, so a caller's comparison fails instead
  // of matching a stray answer.
  if (answer.rfind(head, 0) != 0) return "(no answer: " + answer + ")";
  answer.erase(0, head.size());
  if (!answer.empty() && answer[0] == ' ') answer.erase(0, 1);
  return answer;
}

std::string PageDriver::value(const std::string& key) {
  std::istringstream words(page_state());
  std::string word;
  while (words >> word) {
    // Only a word starting with key= counts, so "tunnel" does not match "tunnel1=..."; the first
    // such word wins.
    if (word.rfind(key + "=", 0) == 0) return word.substr(key.size() + 1);
  }
  return "(missing)";
}

bool PageDriver::wait_for(const std::string& key, const std::string& wanted, std::chrono::milliseconds limit) {
  return eventually([&] { return value(key) == wanted; }, limit);
}

bool PageDriver::wait_for_text(const std::string& key, const std::string& wanted, std::chrono::milliseconds limit) {
  return eventually([&] { return page_state(key) == wanted; }, limit);
}

Screen PageDriver::screen() {
  desktop_.sync();
  return x_.screenshot();
}

bool PageDriver::shows_colour(const Screen& screen, const Rect& rect, Screen::Pixel colour, int tolerance) {
  // The bounds are cut to ints, so the rect's right and bottom edges are left out.
  for (int y = static_cast<int>(rect.y0); y < static_cast<int>(rect.y1); ++y) {
    for (int x = static_cast<int>(rect.x0); x < static_cast<int>(rect.x1); ++x) {
      if (near(pixel(screen, x, y), colour, tolerance)) return true;
    }
  }
  return false;
}

}  // namespace vardune::gui::testing

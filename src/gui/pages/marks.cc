/*
 * Keeps two name-to-rectangle maps under one mutex. set fills the frame being drawn, begin_frame
 * swaps it into the finished frame, and get and names read only the finished frame, so a reader on
 * another thread never sees a half-drawn frame.
 */
#include "gui/pages/marks.h"

#include <atomic>
#include <map>
#include <mutex>

namespace vardune::gui::marks {
namespace {

std::atomic<bool> on{false};
std::mutex mu;
// The frame being drawn and the last complete one: the hook reads between frames.
std::map<std::string, Rect, std::less<>> drawing, drawn;

}  // namespace

void enable() { on = true; }
bool enabled() { return on.load(std::memory_order_relaxed); }

void begin_frame() {
  if (!enabled()) return;
  std::lock_guard lock(mu);
  drawn.swap(drawing);
  drawing.clear();
}

void set(std::string_view name, Rect rect) {
  if (!enabled()) return;
  std::lock_guard lock(mu);
  drawing.insert_or_assign(std::string(name), rect);
}

// get and names skip the enabled check; when marks are off, drawn stays empty.
std::optional<Rect> get(std::string_view name) {
  std::lock_guard lock(mu);
  auto it = drawn.find(name);
  if (it == drawn.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> names() {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  for (const auto& [name, rect] : drawn) out.push_back(name);
  return out;
}

}  // namespace vardune::gui::marks

/*
 * Collects the rectangles that controls report during the current pass into one map, and at the
 * end of each pass swaps them into the map that find reads.
 */
#include "gui/probe/control_marks.h"

namespace vardune::gui::probe {

ControlMarks::ControlMarks() {
  listen_to_control_names(
      [this](std::string_view name, ControlRect rect) { naming_.insert_or_assign(std::string(name), rect); });
}

ControlMarks::~ControlMarks() { listen_to_control_names(nullptr); }

void ControlMarks::end_pass() {
  if (naming_.empty()) return;
  // Swapping and then clearing drops the previous pass's entries without copying the new ones.
  named_.swap(naming_);
  naming_.clear();
}

std::optional<ControlRect> ControlMarks::find(std::string_view name) const {
  auto it = named_.find(name);
  if (it == named_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vardune::gui::probe

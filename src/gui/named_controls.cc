/*
 * Keeps the one control-name listener in a function-local static, so each naming costs a single
 * emptiness check when nothing listens, and installing an empty function silences it.
 */
#include "gui/named_controls.h"

#include <utility>

namespace vardune::gui {
namespace {

std::function<void(std::string_view, ControlRect)>& listener() {
  static std::function<void(std::string_view, ControlRect)> installed;
  return installed;
}

}  // namespace

bool control_names_wanted() { return static_cast<bool>(listener()); }

void name_control(std::string_view name, ControlRect rect) {
  if (listener()) listener()(name, rect);
}

void listen_to_control_names(std::function<void(std::string_view name, ControlRect rect)> next) {
  listener() = std::move(next);
}

}  // namespace vardune::gui

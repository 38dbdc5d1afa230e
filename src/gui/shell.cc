#include "gui/shell.h"

namespace vardune::gui {

std::optional<ShellCommand> tray_click_command(const platform::TrayClick& click) {
  if (click.button != platform::TrayClick::Button::kLeft || !click.released) return std::nullopt;
  return ShellCommand{ShellCommand::Toggle{}};
}

std::optional<ShellCommand> tray_menu_command(std::string_view id, std::string_view open_id, std::string_view quit_id) {
  if (id.empty()) return std::nullopt;
  if (id == open_id) return ShellCommand{ShellCommand::Show{}};
  if (id == quit_id) return ShellCommand{ShellCommand::Quit{}};
  return std::nullopt;
}

void RepaintHandle::set(std::function<void()> wake) const {
  std::lock_guard lock(state_->mu);
  state_->wake = std::move(wake);
}

void RepaintHandle::clear() const {
  std::function<void()> gone;
  std::lock_guard lock(state_->mu);
  // Destroyed after the unlock: the wake-up may own toolkit state whose teardown takes time.
  gone.swap(state_->wake);
}

void notify_repaint(const RepaintHandle& handle) {
  // Held across the call so that a window cannot be torn down between the check and the wake-up.
  std::lock_guard lock(handle.state_->mu);
  if (handle.state_->wake) handle.state_->wake();
}

}  // namespace vardune::gui

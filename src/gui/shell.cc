#include "gui/shell.h"

namespace vardune::gui {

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

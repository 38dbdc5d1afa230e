#include "gui/pass_pacing.h"

#include <utility>

namespace vardune::gui {

PassPacing::PassPacing(Now now) : now_(std::move(now)) {}

PassPacing::Step PassPacing::next(bool due, std::optional<Clock::time_point> deadline) const {
  // One reading for the whole decision. A thread that the system pauses between a comparison and
  // a second reading would wait for what was left before the pause, which is negative after it;
  // the toolkit's wait aborts the process on a negative time-out.
  const Clock::time_point now = now_();
  if (!due && deadline && now >= *deadline) due = true;
  if (!due) {
    if (!deadline) return {};
    return {false, *deadline - now};
  }
  if (last_pass_ && now < *last_pass_ + kPassInterval) return {false, *last_pass_ + kPassInterval - now};
  return {true, std::nullopt};
}

PassPacing::Clock::time_point PassPacing::pass_started() {
  last_pass_ = now_();
  return *last_pass_;
}

}  // namespace vardune::gui

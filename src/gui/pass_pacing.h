// When the desktop window's next pass may run. A pass is due after input or a wake-up and at a
// time the program asked for; passes are at least kPassInterval apart, and between them the window
// waits for events for at most the time this gives. Knows no toolkit: the clock is given, so that
// a test can give one of its own.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace vardune::gui {

class PassPacing {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // Input can come far more often than a screen shows frames (a moving pointer reports hundreds of
  // times a second), and while something animates every pass draws a frame: what arrives in
  // between is taken in by the next pass.
  static constexpr auto kPassInterval = std::chrono::milliseconds(16);

  /// What the window does next: run a pass, or wait for events for at most `wait` (never negative)
  /// or, with no `wait`, until one comes.
  struct Step {
    bool run = false;
    std::optional<std::chrono::duration<double>> wait;
  };

  explicit PassPacing(Now now = [] { return Clock::now(); });

  /// `due`: input, a wake-up or a settling frame is waiting; `deadline`: a frame was asked for then.
  Step next(bool due, std::optional<Clock::time_point> deadline) const;

  /// A pass starts now, which it returns; the next one runs no sooner than kPassInterval later.
  Clock::time_point pass_started();

 private:
  Now now_;
  std::optional<Clock::time_point> last_pass_;
};

}  // namespace vardune::gui

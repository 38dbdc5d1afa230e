// One system-wide key combination for the desktop window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.h"

namespace vardune::platform {

struct HotKeyEvent {
  std::uint32_t id = 0;
  bool pressed = false;
};

/// A registered combination; destroying it gives the combination back.
class HotKey {
 public:
  virtual ~HotKey() = default;
};

/// Registers Super+Shift+T for this process. Presses and releases reach `handler` on a thread of
/// the hot key (never concurrently); a press held down is reported once, not per repeat. Fails
/// when there is no desktop session or another program holds the combination.
Result<std::unique_ptr<HotKey>> register_super_shift_t(std::function<void(HotKeyEvent)> handler);

}  // namespace vardune::platform

// A joined share's current relay connection, shared between the joiner session (which fills it
// after every join and empties it when the connection is lost or the share stops) and the
// forwarding tasks (which take a reference for each new connection or flow).
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace vardune::mux {
class Mux;
}

namespace vardune::connect {

class MuxSlot {
 public:
  explicit MuxSlot(std::shared_ptr<mux::Mux> mux = nullptr) : mux_(std::move(mux)) {}

  /// A new reference to the connection, or null while there is none.
  std::shared_ptr<mux::Mux> get() const {
    std::lock_guard lock(mu_);
    return mux_;
  }
  void put(std::shared_ptr<mux::Mux> mux) {
    std::shared_ptr<mux::Mux> old;
    std::lock_guard lock(mu_);
    old = std::exchange(mux_, std::move(mux));
  }
  /// Empties the slot and hands back what it held.
  std::shared_ptr<mux::Mux> take() {
    std::lock_guard lock(mu_);
    return std::exchange(mux_, nullptr);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<mux::Mux> mux_;
};

}  // namespace vardune::connect

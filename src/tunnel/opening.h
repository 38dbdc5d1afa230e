// Opening a relay connection costs the process a burst of work (name resolution, TCP, TLS, the
// websocket handshake). A manifest of thousands of tunnels, or a relay that drops them all at
// once, would start every one of those bursts together, and each connection's deadline would
// then run out while it waits for the others. The gate lets a bounded number open at a time,
// process-wide and first come first served; a connection's own deadline starts once it is in.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

namespace vardune::tunnel {

class OpeningGate {
 public:
  /// Connections of the program that may be opening at once.
  static constexpr std::size_t kProcessLimit = 64;

  explicit OpeningGate(std::size_t limit);

  /// The gate every relay connection of the process goes through.
  static OpeningGate& process();

  struct State;

  /// A place inside the gate; leaving it (or destroying it) lets the next waiter in.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept = default;
    Turn& operator=(Turn&& other) noexcept {
      leave();
      gate_ = std::move(other.gate_);
      return *this;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { leave(); }
    void leave();

   private:
    friend class OpeningGate;
    explicit Turn(std::shared_ptr<State> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<State> gate_;
  };

  /// Waits for a place. Cancellable from the caller's side (e.g. lost in a race with a stop
  /// signal): a waiter that gives up leaves the queue, a place it was just given passes on, and
  /// it returns nothing.
  [[nodiscard]] boost::asio::awaitable<std::optional<Turn>> enter();

  /// Holders of a place right now, and waiters (for tests).
  std::size_t inside() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vardune::tunnel

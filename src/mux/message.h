// One websocket message on its way to the relay: what the connection's writer task takes from
// the outgoing queue and writes, in queue order.
#pragma once

#include <cstdint>
#include <string>

namespace vardune::mux {

struct Message {
  enum class Kind : std::uint8_t { kText, kBinary, kClose };

  Kind kind = Kind::kBinary;
  std::string data;  // a JSON control message, or one frame; empty for kClose

  static Message text(std::string json) { return {Kind::kText, std::move(json)}; }
  static Message binary(std::string frame) { return {Kind::kBinary, std::move(frame)}; }
  /// A websocket Close without status code or reason; nothing queued after it is sent.
  static Message close() { return {Kind::kClose, {}}; }
};

}  // namespace vardune::mux

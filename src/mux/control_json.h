// The reader of the relay's control messages (websocket text messages holding one JSON object).
// A relay that is broken or hostile may send anything, and each relay connection reads on a
// runtime worker that every other stream of that worker waits for: the reader builds a document
// only for a message within size and nesting bounds far above any real control message, and
// gives up as soon as a message leaves them, so its cost stays that of a small message.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace vardune::mux {

/// Largest control message read; a larger one is dropped unread (its bytes are not kept).
inline constexpr std::size_t kMaxControlBytes = 256 * 1024;
/// Deepest nesting of arrays and objects read (the message's own object is depth 1).
inline constexpr std::size_t kMaxControlDepth = 64;

/// The JSON value of `text` when it is valid JSON within both bounds; nullopt otherwise.
std::optional<nlohmann::json> read_control_json(std::string_view text);

}  // namespace vardune::mux

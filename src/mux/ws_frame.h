// The client side of websocket framing, without I/O: what the relay connection puts in front of
// each message it writes, and the rules for each frame it reads.
//
// A frame: byte 0 = FIN (0x80), three reserved bits, opcode (low 4 bits); byte 1 = MASK (0x80)
// and a 7-bit length: 0-125 is the length, 126 means a 16-bit length follows, 127 a 64-bit one
// (big-endian); then the 4-byte masking key when MASK is set; then the payload. A client masks
// every frame it sends (payload XOR key, byte i with key byte i mod 4); a server never masks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.h"

namespace vardune::mux {

enum class WsOpcode : std::uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

/// Close codes this side sends.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseBadPayload = 1007;
inline constexpr std::uint16_t kCloseTooBig = 1009;

/// Largest message accepted from the server (fragments together).
inline constexpr std::size_t kMaxWsMessage = 16 * 1024 * 1024;
/// Largest header of a client frame: 2 bytes, a 64-bit length, the masking key.
inline constexpr std::size_t kMaxClientHeader = 14;

/// Header bytes of a masked client frame carrying `payload` bytes: 6, 8 or 14.
std::size_t ws_client_header_size(std::size_t payload);

/// XORs `n` bytes at `p` with `key`, starting with key byte `phase` (0 to 3).
void ws_mask(char* p, std::size_t n, std::array<std::uint8_t, 4> key, std::size_t phase = 0);

/// Turns `message` into one whole client frame (FIN set) in place: masks its bytes with `key`
/// and puts the header into its headroom, which must hold kMaxClientHeader bytes.
void ws_seal(Bytes& message, WsOpcode opcode, std::array<std::uint8_t, 4> key);

/// A frame header as read.
struct WsHeader {
  bool fin = false;
  std::uint8_t reserved = 0;  // the three reserved bits, as a number 0-7
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint64_t length = 0;
  std::size_t size = 0;  // bytes of the header itself
};

/// Reads the header at the start of `in`; nullopt when `in` does not hold all of it yet.
std::optional<WsHeader> parse_ws_header(std::string_view in);

/// Where a frame stands in the message being read.
struct WsMessageState {
  bool in_message = false;   // a text or binary frame without FIN came, continuations follow
  bool text = false;         // of the message in progress
  std::size_t received = 0;  // payload bytes of the message in progress so far
};

/// The close code with which a server frame with `header` ends the connection, or 0 when the
/// frame is acceptable there: masked or reserved bits, an unknown opcode, a fragmented or long
/// control frame, a continuation out of place or a new message inside one are protocol errors;
/// a message past kMaxWsMessage is too big.
std::uint16_t ws_frame_fault(const WsHeader& header, const WsMessageState& state);

/// The peer's Close payload judged: the code to answer with (its own code, or 1000 when it gave
/// none), or the code with which to fail (a 1-byte payload, a code that may not be sent, a reason
/// that is not UTF-8). `fault` tells which.
struct WsCloseAnswer {
  std::uint16_t code = kCloseNormal;
  bool fault = false;
};
WsCloseAnswer ws_close_answer(std::string_view payload);

}  // namespace vardune::mux

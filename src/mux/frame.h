// The stream multiplexer's wire format. Every binary websocket message is exactly one frame:
//
//   type (1 byte) | stream id (4 bytes, big-endian) | payload (the rest of the message, may be empty)
//
// Types: OPEN 1 (payload: OpenMeta as JSON), DATA 2 (stream bytes), CLOSE 3 (no payload),
// WINDOW 4 (credit, 4 bytes big-endian), DATAGRAM 5 (one datagram), RESET 6 (no payload).
// This side writes exactly the payloads above; a reader ignores what follows a CLOSE, RESET or
// the first 4 bytes of a WINDOW.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace vardune::mux {

enum class FrameType : std::uint8_t {
  kOpen = 1,
  kData = 2,
  kClose = 3,
  kWindow = 4,
  kDatagram = 5,
  kReset = 6,
};

inline constexpr std::size_t kFrameHeaderSize = 5;
/// Largest DATA payload this side sends; larger writes are cut into chunks of this size.
inline constexpr std::size_t kMaxDataChunk = 65536;
/// Largest datagram this side sends; larger ones are dropped.
inline constexpr std::size_t kMaxDatagram = 65507;
/// Bytes each direction of a stream may have in flight before the receiver returns credit.
inline constexpr std::int64_t kInitialWindow = 1 << 20;
/// The most window a stream may hold however much credit the peer grants: one WINDOW frame's
/// largest grant, far beyond what a sender can have in flight.
inline constexpr std::int64_t kMaxWindow = 0xffffffff;
/// A reader returns credit once this many bytes have been handed out.
inline constexpr std::uint32_t kCreditStep = 262144;

/// One frame in a single buffer, with room in front for the websocket header.
Bytes frame_bytes(FrameType type, std::uint32_t id, std::string_view payload = {});
/// Puts the frame header in front of `payload`, into its headroom (kFrameHeaderSize bytes).
void prepend_frame_header(Bytes& payload, FrameType type, std::uint32_t id);

/// A received frame; `payload` points into the message it was decoded from.
struct FrameView {
  std::uint8_t type = 0;  // may be any value: unknown types are the caller's to drop
  std::uint32_t id = 0;
  std::string_view payload;
};

/// Splits a binary message into its header fields; nullopt when it is shorter than 5 bytes.
std::optional<FrameView> decode_frame(std::string_view message);

/// The credit of a WINDOW payload (its first 4 bytes); nullopt when it has fewer than 4.
std::optional<std::uint32_t> window_credit(std::string_view payload);

/// The payload of OPEN: what kind of traffic the stream carries and who is behind it.
struct OpenMeta {
  std::string protocol;  // "tcp" or "udp"
  std::string remote;    // the peer's address as text, e.g. "203.0.113.7:53211"
  bool operator==(const OpenMeta&) const = default;
};

/// {"protocol":"…","remote":"…"}: these two members in this order, no white space.
std::string write_open_meta(const OpenMeta& meta);

/// Accepts an object with string members "protocol" and "remote" (any order, each once, others
/// ignored) or a two-element array of strings. Anything else gives two empty texts: the stream
/// is opened all the same.
OpenMeta read_open_meta(std::string_view payload);

}  // namespace vardune::mux

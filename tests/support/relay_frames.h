// The relay's own reading and writing of multiplexer frames, kept apart from the client's
// codec on purpose: the fake relay checks the client against the wire format, not against
// itself.
//
// Frame = one binary websocket message:
//   type (1 byte) | stream id (4 bytes, big-endian) | payload (rest, may be empty)
// WINDOW's payload is a 4-byte big-endian credit; OPEN's is a JSON object
// {"protocol":"tcp"|"udp","remote":"<address>"}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vardune::fake {

enum class FrameType : std::uint8_t {
  kOpen = 1,
  kData = 2,
  kClose = 3,
  kWindow = 4,
  kDatagram = 5,
  kReset = 6,
};

inline constexpr std::size_t kFrameHeader = 5;
/// Largest DATA payload either side sends in one frame.
inline constexpr std::size_t kMaxDataChunk = 65536;
/// Initial send window of every stream, in both directions.
inline constexpr std::int64_t kInitialWindow = 1 << 20;

struct Frame {
  std::uint8_t type = 0;  // raw, so unknown types can be logged as they came
  std::uint32_t stream = 0;
  std::string payload;
};

std::string encode_frame(FrameType type, std::uint32_t stream, std::string_view payload = {});
/// Writes the header into the first kFrameHeader bytes of `frame`.
void put_header(std::string& frame, FrameType type, std::uint32_t stream);
std::string encode_window(std::uint32_t stream, std::uint32_t credit);
/// Nothing for a message shorter than the 5-byte header.
std::optional<Frame> decode_frame(std::string_view message);
/// The credit of a WINDOW payload; nothing when it has fewer than 4 bytes.
std::optional<std::uint32_t> decode_credit(std::string_view payload);

struct OpenPayload {
  std::string protocol;
  std::string remote;
};
std::string encode_open(const OpenPayload& open);
/// Lenient: what does not parse gives empty texts, as the client does.
OpenPayload decode_open(std::string_view payload);

std::string frame_type_name(std::uint8_t type);

}  // namespace vardune::fake

/*
 * Builds multiplexer frames by hand: a kFrameHeaderSize-byte header with the type byte first and
 * the stream id big-endian at offset 1, then the payload. dispatch_frame copies the message into a
 * fresh buffer before Mux::dispatch sees it.
 */
#include "support/mux_frames.h"

#include "base/bytes.h"

namespace vardune::testing {

namespace {

// Writes `v` big-endian into four bytes already present; callers size the string first.
void put_u32(std::string& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<char>(v >> 24);
  out[at + 1] = static_cast<char>(v >> 16);
  out[at + 2] = static_cast<char>(v >> 8);
  out[at + 3] = static_cast<char>(v);
}

}  // namespace

std::string encode_frame(mux::FrameType type, std::uint32_t id, std::string_view payload) {
  std::string out(mux::kFrameHeaderSize + payload.size(), '\0');
  out[0] = static_cast<char>(type);
  put_u32(out, 1, id);
  if (!payload.empty()) payload.copy(out.data() + mux::kFrameHeaderSize, payload.size());
  return out;
}

std::string encode_window(std::uint32_t id, std::uint32_t credit) {
  std::string out(mux::kFrameHeaderSize + 4, '\0');
  out[0] = static_cast<char>(mux::FrameType::kWindow);
  put_u32(out, 1, id);
  put_u32(out, mux::kFrameHeaderSize, credit);
  return out;
}

std::optional<mux::IncomingStream> dispatch_frame(mux::Mux& mux, std::string_view message) {
  return mux.dispatch(Bytes::copy_of(message));
}

}  // namespace vardune::testing

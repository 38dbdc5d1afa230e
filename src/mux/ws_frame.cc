/*
 * Builds and reads the frame headers of a websocket client. Sealing masks a message in place and
 * puts its header into the message's headroom. Parsing reads a header from buffered bytes without
 * consuming them, and the fault and close checks pick the close code, if any, that an incoming
 * frame or Close payload calls for. A reader parses, checks the header against the running message
 * state, then takes the payload.
 */
#include "mux/ws_frame.h"

#include <cstring>

#include "base/unicode.h"

namespace vardune::mux {

// Two base bytes plus the 4-byte mask key, plus 2 or 8 extended length bytes; for example, a
// 200-byte payload needs 8.
std::size_t ws_client_header_size(std::size_t payload) {
  if (payload <= 125) return 6;
  if (payload <= 0xffff) return 8;
  return 14;
}

// `phase` rotates the key so masking can resume mid-payload; phase 1 uses key bytes 1, 2, 3, 0.
void ws_mask(char* p, std::size_t n, std::array<std::uint8_t, 4> key, std::size_t phase) {
  std::uint8_t k[4];
  for (std::size_t i = 0; i < 4; ++i) k[i] = key[(i + phase) % 4];
  // 32 bytes at a time with the key repeated: the compiler turns this into vector XORs.
  using Block = std::uint8_t __attribute__((vector_size(32)));
  Block wide;
  // The block length is a multiple of 4, so every block starts at key position 0 of the rotated
  // key.
  for (std::size_t i = 0; i < 32; ++i) wide[i] = k[i % 4];
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    Block v;
    std::memcpy(&v, p + i, 32);
    v ^= wide;
    std::memcpy(p + i, &v, 32);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(static_cast<std::uint8_t>(p[i]) ^ k[i % 4]);
}

// The payload is masked before the header is prepended, so the header stays unmasked. The message
// needs headroom for the header, and FIN is always set: each message goes out as one frame.
void ws_seal(Bytes& message, WsOpcode opcode, std::array<std::uint8_t, 4> key) {
  const std::size_t n = message.size();
  ws_mask(message.data(), n, key);
  const std::size_t size = ws_client_header_size(n);
  auto* h = reinterpret_cast<std::uint8_t*>(message.prepend(size));
  h[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
  std::size_t at = 2;
  if (n <= 125) {
    h[1] = static_cast<std::uint8_t>(0x80 | n);
  } else if (n <= 0xffff) {
    h[1] = 0x80 | 126;
    h[2] = static_cast<std::uint8_t>(n >> 8);
    h[3] = static_cast<std::uint8_t>(n);
    at = 4;
  } else {
    h[1] = 0x80 | 127;
    for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (56 - 8 * i));
    at = 10;
  }
  std::memcpy(h + at, key.data(), 4);
}

// Returns nullopt until the whole header, key included, is buffered. For example, 0x81 0x7e 0x01
// 0x00 gives a final text frame of 256 bytes with size 4.
std::optional<WsHeader> parse_ws_header(std::string_view in) {
  if (in.size() < 2) return std::nullopt;
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
  WsHeader h;
  h.fin = (b(0) & 0x80) != 0;
  h.reserved = static_cast<std::uint8_t>((b(0) >> 4) & 0x07);
  h.opcode = b(0) & 0x0f;
  h.masked = (b(1) & 0x80) != 0;
  const std::uint8_t len7 = b(1) & 0x7f;
  std::size_t at = 2;
  if (len7 == 126) {
    if (in.size() < 4) return std::nullopt;
    h.length = static_cast<std::uint64_t>(b(2)) << 8 | b(3);
    at = 4;
  } else if (len7 == 127) {
    if (in.size() < 10) return std::nullopt;
    for (int i = 0; i < 8; ++i) h.length = h.length << 8 | b(2 + i);
    at = 10;
  } else {
    h.length = len7;
  }
  if (h.masked) at += 4;
  if (in.size() < at) return std::nullopt;
  h.size = at;
  return h;
}

std::uint16_t ws_frame_fault(const WsHeader& header, const WsMessageState& state) {
  if (header.masked || header.reserved != 0) return kCloseProtocolError;
  switch (static_cast<WsOpcode>(header.opcode)) {
    case WsOpcode::kClose:
    case WsOpcode::kPing:
    case WsOpcode::kPong:
      if (!header.fin || header.length > 125) return kCloseProtocolError;
      return 0;
    case WsOpcode::kText:
    case WsOpcode::kBinary:
      if (state.in_message) return kCloseProtocolError;
      if (header.length > kMaxWsMessage) return kCloseTooBig;
      return 0;
    case WsOpcode::kContinuation:
      if (!state.in_message) return kCloseProtocolError;
      // Written as a subtraction so that a huge length cannot overflow `received + length`.
      if (header.length > kMaxWsMessage - state.received) return kCloseTooBig;
      return 0;
  }
  return kCloseProtocolError;
}

WsCloseAnswer ws_close_answer(std::string_view payload) {
  if (payload.empty()) return {};
  // A lone byte cannot hold a 2-byte code.
  if (payload.size() == 1) return {kCloseProtocolError, true};
  const auto code = static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[0]) << 8 |
                                               static_cast<std::uint8_t>(payload[1]));
  // Codes a peer may send: 1000-1003, 1007-1013, and 3000 on.
  const bool allowed = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || code >= 3000;
  if (!allowed) return {kCloseProtocolError, true};
  if (!unicode::is_valid_utf8(payload.substr(2))) return {kCloseBadPayload, true};
  return {code, false};
}

}  // namespace vardune::mux

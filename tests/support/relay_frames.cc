/*
 * Encodes and decodes the fake relay's frames: a type byte, a big-endian 32-bit stream id and the
 * payload, with WINDOW's payload a big-endian 32-bit credit and OPEN's a small JSON object.
 * put_header fills in the header of a frame whose payload was written after five bytes of room,
 * and frame_type_name turns a raw type byte into a log label.
 */
#include "support/relay_frames.h"

#include <nlohmann/json.hpp>

namespace vardune::fake {

namespace {

// Most significant byte first: 0x00010002 is written as 00 01 00 02.
void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xFF));
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

// The caller passes at least four bytes; each is read as unsigned so a byte of 0x80 or more does
// not spill sign bits into the result.
std::uint32_t get_u32(std::string_view in) {
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

}  // namespace

std::string encode_frame(FrameType type, std::uint32_t stream, std::string_view payload) {
  std::string out;
  out.reserve(5 + payload.size());
  out.push_back(static_cast<char>(type));
  put_u32(out, stream);
  out.append(payload);
  return out;
}

// frame must already hold at least kFrameHeader bytes; the payload after them is left as it is.
void put_header(std::string& frame, FrameType type, std::uint32_t stream) {
  frame[0] = static_cast<char>(type);
  frame[1] = static_cast<char>((stream >> 24) & 0xFF);
  frame[2] = static_cast<char>((stream >> 16) & 0xFF);
  frame[3] = static_cast<char>((stream >> 8) & 0xFF);
  frame[4] = static_cast<char>(stream & 0xFF);
}

std::string encode_window(std::uint32_t stream, std::uint32_t credit) {
  std::string payload;
  put_u32(payload, credit);
  return encode_frame(FrameType::kWindow, stream, payload);
}

// A message of exactly five bytes gives an empty payload; the type byte is kept raw, so unknown
// types still decode.
std::optional<Frame> decode_frame(std::string_view message) {
  if (message.size() < 5) return std::nullopt;
  Frame f;
  f.type = static_cast<std::uint8_t>(message[0]);
  f.stream = get_u32(message.substr(1, 4));
  f.payload.assign(message.substr(5));
  return f;
}

// Bytes after the first four are ignored.
std::optional<std::uint32_t> decode_credit(std::string_view payload) {
  if (payload.size() < 4) return std::nullopt;
  return get_u32(payload);
}

std::string encode_open(const OpenPayload& open) {
  nlohmann::json j = {{"protocol", open.protocol}, {"remote", open.remote}};
  // The replace handler writes invalid UTF-8 in the texts as replacement characters instead of
  // throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

OpenPayload decode_open(std::string_view payload) {
  OpenPayload out;
  // With exceptions off, bad JSON parses to a discarded value, which is not an object, so it
  // yields empty texts; a field of another type also stays empty.
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (!j.is_object()) return out;
  if (auto it = j.find("protocol"); it != j.end() && it->is_string()) out.protocol = *it;
  if (auto it = j.find("remote"); it != j.end() && it->is_string()) out.remote = *it;
  return out;
}

std::string frame_type_name(std::uint8_t type) {
  switch (type) {
    case 1: return "OPEN";
    case 2: return "DATA";
    case 3: return "CLOSE";
    case 4: return "WINDOW";
    case 5: return "DATAGRAM";
    case 6: return "RESET";
    default: return "type " + std::to_string(type);
  }
}

}  // namespace vardune::fake

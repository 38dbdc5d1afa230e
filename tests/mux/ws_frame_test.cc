/*
 * Checks the WebSocket framing helpers table by table: sealing a client frame with the header its
 * length needs and a masked payload, the mask at any length and key phase, header parsing that
 * answers only once every header byte is there, the rules that turn a server frame and the running
 * message state into a close code, and the answer to a peer's close payload. Each row carries a
 * reason that is printed when it fails.
 */
#include "mux/ws_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace vardune::mux {
namespace {

using Key = std::array<std::uint8_t, 4>;

// Two lowercase hex digits per byte, high half first, so the byte 0x7e becomes "7e"; the expected
// headers below are written this way.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(WsFrameTest, SealedFramesCarryTheHeaderTheLengthNeeds) {
  const Key key = {0x11, 0x22, 0x33, 0x44};
  struct Case {
    std::size_t length;
    std::string header;  // hex, masking key included
    const char* why;
  } cases[] = {
      {0, "8280" "11223344", "empty"},
      {125, "82fd" "11223344", "the largest 7-bit length"},
      {126, "82fe007e" "11223344", "the smallest 16-bit length"},
      {65535, "82feffff" "11223344", "the largest 16-bit length"},
      {65536, "82ff0000000000010000" "11223344", "a 64-bit length"},
      {65541, "82ff0000000000010005" "11223344", "a whole DATA frame"},
  };
  // For 126 bytes the header is 8 bytes: 0x82, then 0xfe as the mask bit over the 126 marker, the
  // length 0x007e in two bytes, then the four key bytes; 65536 needs the 127 marker and eight
  // length bytes, 14 in all.
  for (const auto& c : cases) {
    const std::string payload(c.length, 'p');
    Bytes b = Bytes::copy_of(payload);
    ws_seal(b, WsOpcode::kBinary, key);
    const std::size_t header = ws_client_header_size(c.length);
    ASSERT_EQ(b.size(), header + c.length) << c.why;
    EXPECT_EQ(hex(b.view().substr(0, header)), c.header) << c.why;
    // Masking is its own inverse: unmasked again, the payload is back.
    std::string body(b.view().substr(header));
    ws_mask(body.data(), body.size(), key);
    EXPECT_EQ(body, payload) << c.why;
  }
}

TEST(WsFrameTest, MaskingFollowsTheKeyByteByByteAcrossAnyLength) {
  const Key key = {0x01, 0x02, 0x04, 0x80};
  // Lengths around the wide steps, and a start in the middle of the key.
  for (std::size_t n : {0u, 1u, 3u, 31u, 32u, 33u, 64u, 100u}) {
    for (std::size_t phase : {0u, 3u}) {
      // The bytes start at zero, so after masking each equals the key byte it met; with phase 3
      // the first byte takes key[3], 0x80, and the next ones go on from key[0].
      std::string bytes(n, '\0');
      ws_mask(bytes.data(), n, key, phase);
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(static_cast<std::uint8_t>(bytes[i]), key[(i + phase) % 4]) << "length " << n << " byte " << i;
    }
  }
}

TEST(WsFrameTest, HeadersAreReadOnlyWhenWhole) {
  struct Case {
    std::string bytes;
    bool whole;
    std::uint64_t length;
    std::size_t size;
    const char* why;
  } cases[] = {
      {std::string("\x82", 1), false, 0, 0, "one byte"},
      {std::string("\x82\x05", 2), true, 5, 2, "a short length"},
      {std::string("\x82\x7e\x01", 3), false, 0, 0, "a 16-bit length cut short"},
      {std::string("\x82\x7e\x01\x00", 4), true, 256, 4, "a 16-bit length"},
      {std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00", 9), false, 0, 0, "a 64-bit length cut short"},
      {std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10), true, 65536, 10, "a 64-bit length"},
      {std::string("\x82\x85\x01\x02\x03", 5), false, 0, 0, "a masking key cut short"},
      {std::string("\x82\x85\x01\x02\x03\x04", 6), true, 5, 6, "with a masking key"},
  };
  for (const auto& c : cases) {
    // The size grows with what the second byte asks for: 0x7e adds two length bytes (0x0100 is
    // 256, size 4), 0x7f adds eight, and the mask bit in 0x85 adds four key bytes (size 6); one
    // byte short yields no value.
    auto h = parse_ws_header(c.bytes);
    ASSERT_EQ(h.has_value(), c.whole) << c.why;
    if (!h) continue;
    EXPECT_EQ(h->length, c.length) << c.why;
    EXPECT_EQ(h->size, c.size) << c.why;
  }
}

TEST(WsFrameTest, ServerFramesThatBreakTheRulesEndTheConnectionWithTheirCode) {
  // The first byte splits as a frame carries it: 0x80 is the final bit, the three bits above the
  // opcode are reserved, the low four the opcode, so 0xc2 is a final binary frame with a reserved
  // bit set.
  auto header = [](std::uint8_t first, std::uint64_t length, bool masked = false) {
    WsHeader h;
    h.fin = (first & 0x80) != 0;
    h.reserved = static_cast<std::uint8_t>((first >> 4) & 7);
    h.opcode = first & 0x0f;
    h.masked = masked;
    h.length = length;
    return h;
  };
  const WsMessageState idle{};
  // A message begun with kMaxWsMessage - 10 bytes counted: a 10-byte last part lands exactly on
  // the limit and passes, while 11 goes one over and draws kCloseTooBig.
  const WsMessageState midway{true, false, kMaxWsMessage - 10};
  struct Case {
    WsHeader header;
    WsMessageState state;
    std::uint16_t fault;
    const char* why;
  } cases[] = {
      {header(0x82, 10), idle, 0, "a whole binary message"},
      {header(0x01, 10), idle, 0, "the first part of a text message"},
      {header(0x80, 10), midway, 0, "the last part of a message"},
      {header(0x89, 125), midway, 0, "a ping between the parts of a message"},
      {header(0x82, 10, true), idle, kCloseProtocolError, "a server never masks"},
      {header(0xc2, 10), idle, kCloseProtocolError, "a reserved bit without an extension"},
      {header(0x83, 10), idle, kCloseProtocolError, "an unknown data opcode"},
      {header(0x8b, 0), idle, kCloseProtocolError, "an unknown control opcode"},
      {header(0x09, 0), idle, kCloseProtocolError, "a control frame in parts"},
      {header(0x89, 126), idle, kCloseProtocolError, "a control frame above 125 bytes"},
      {header(0x80, 10), idle, kCloseProtocolError, "a continuation with no message begun"},
      {header(0x82, 10), midway, kCloseProtocolError, "a new message inside another"},
      {header(0x82, kMaxWsMessage + 1), idle, kCloseTooBig, "a message above the limit"},
      {header(0x80, 11), midway, kCloseTooBig, "a last part that takes the message above the limit"},
  };
  for (const auto& c : cases) EXPECT_EQ(ws_frame_fault(c.header, c.state), c.fault) << c.why;
}

TEST(WsFrameTest, ThePeersCloseIsAnsweredWithItsOwnCode) {
  struct Case {
    std::string payload;
    std::uint16_t code;
    bool fault;
    const char* why;
  } cases[] = {
      {"", kCloseNormal, false, "no code: answered as a normal close"},
      {std::string("\x03\xe9", 2), 1001, false, "going away, echoed"},
      {std::string("\x0f\xa0" "bye", 5), 4000, false, "a private code with a reason"},
      {std::string("\x03", 1), kCloseProtocolError, true, "half a code"},
      {std::string("\x03\xed", 2), kCloseProtocolError, true, "1005 may not be sent"},
      {std::string("\x03\xf6", 2), kCloseProtocolError, true, "1014 is reserved"},
      {std::string("\x07\xd0", 2), kCloseProtocolError, true, "2000 is reserved"},
      {std::string("\x03\xe8\xff", 3), kCloseBadPayload, true, "a reason that is not UTF-8"},
  };
  for (const auto& c : cases) {
    // The code is the first two bytes big-endian: 0x03 0xe9 is 1001 and 0x0f 0xa0 is 4000; an
    // empty payload is answered with kCloseNormal, and a bad code or a reason that is not UTF-8
    // sets fault.
    const auto answer = ws_close_answer(c.payload);
    EXPECT_EQ(answer.code, c.code) << c.why;
    EXPECT_EQ(answer.fault, c.fault) << c.why;
  }
}

}  // namespace
}  // namespace vardune::mux

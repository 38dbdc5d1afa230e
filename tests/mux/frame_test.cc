/*
 * Checks the mux frame wire format byte for byte: a five-byte header of type and big-endian stream
 * id, then the payload. The header is built whole by frame_bytes, or written by
 * prepend_frame_header into room left in front of a payload already in place. It also checks OPEN
 * metadata written as compact JSON and read back, and the parsers decode_frame and window_credit.
 */
#include "mux/frame.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vardune::mux {
namespace {

// Two lowercase hex digits per byte, space separated: "ab" becomes "61 62".
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(FrameTest, LayoutsAreByteExact) {
  struct Case {
    Bytes frame;
    std::string want_hex;
    const char* why;
  } cases[] = {
      {frame_bytes(FrameType::kClose, 7), "03 00 00 00 07", "CLOSE is the bare header"},
      {frame_bytes(FrameType::kReset, 0x01020304), "06 01 02 03 04", "ids are big-endian"},
      {frame_bytes(FrameType::kWindow, 3, std::string("\x00\x04\x00\x00", 4)), "04 00 00 00 03 00 04 00 00",
       "WINDOW carries 4 bytes of credit"},
      {frame_bytes(FrameType::kData, 0xffffffff, "ab"), "02 ff ff ff ff 61 62", "payload follows the header"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(c.frame.view()), c.want_hex) << c.why;
    // 14 bytes is the longest WebSocket frame header (2 base, 8 extended length, 4 mask), so this
    // much room in front fits any such header.
    EXPECT_GE(c.frame.headroom(), 14u) << c.why << ": no room left in front for the websocket header";
  }
}

TEST(FrameTest, AHeaderGoesInFrontOfThePayloadWhereItLies) {
  // The payload is written into reserved room and committed. The header then fills the five bytes
  // before it, so data() moves back by kFrameHeaderSize while the payload keeps its address.
  Bytes chunk = Bytes::with_room(3);
  std::memcpy(chunk.tail(), "xyz", 3);
  chunk.commit(3);
  const char* payload = chunk.data();
  prepend_frame_header(chunk, FrameType::kDatagram, 0x0a0b0c0d);
  EXPECT_EQ(hex(chunk.view()), "05 0a 0b 0c 0d 78 79 7a");
  EXPECT_EQ(chunk.data() + kFrameHeaderSize, payload) << "the payload was copied";
}

TEST(FrameTest, OpenFrameCarriesTheMetaAsCompactJson) {
  const Bytes bytes = frame_bytes(FrameType::kOpen, 1, write_open_meta({"tcp", "127.0.0.1:53211"}));
  const std::string_view frame = bytes.view();
  EXPECT_EQ(hex(frame.substr(0, 5)), "01 00 00 00 01");
  EXPECT_EQ(frame.substr(5), R"({"protocol":"tcp","remote":"127.0.0.1:53211"})");
  EXPECT_EQ(frame.size(), 5u + 45u);
}

TEST(FrameTest, OpenMetaEscapesLikeJson) {
  EXPECT_EQ(write_open_meta({"udp", "a\"b\\c\n\x01é"}), "{\"protocol\":\"udp\",\"remote\":\"a\\\"b\\\\c\\n\\u0001é\"}");
}

TEST(FrameTest, DecodeSplitsHeaderAndPayload) {
  EXPECT_FALSE(decode_frame(""));
  EXPECT_FALSE(decode_frame(std::string("\x02\x00\x00\x00", 4)));
  // Type 9 is only split off, not checked; id bytes 00 00 01 00 read big-endian give 256.
  const std::string message("\x09\x00\x00\x01\x00xyz", 8);
  auto f = decode_frame(message);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, 9);
  EXPECT_EQ(f->id, 256u);
  EXPECT_EQ(f->payload, "xyz");
}

TEST(FrameTest, WindowCreditReadsTheFirstFourBytes) {
  EXPECT_FALSE(window_credit(std::string("\x00\x01\x00", 3)));
  EXPECT_EQ(window_credit(std::string("\x00\x01\x00\x00\xff\xff", 6)), 65536u);
}

// Accepted: an object whose protocol and remote are strings, in any order, with other members
// ignored, or an array of exactly two strings. Anything else yields a value equal to a default
// OpenMeta.
TEST(FrameTest, ReadOpenMetaAcceptsObjectsAndPairsOnly) {
  const OpenMeta none;
  struct Case {
    std::string payload;
    OpenMeta want;
    const char* why;
  } cases[] = {
      {R"({"protocol":"tcp","remote":"1.2.3.4:5"})", {"tcp", "1.2.3.4:5"}, "the written form"},
      {R"( {"remote":"r","protocol":"udp","n":1} )", {"udp", "r"}, "any order, extra members, white space"},
      {R"({"protocol":"udp","remote":"r","x":{"protocol":1}})", {"udp", "r"}, "nested members are not ours"},
      {R"(["udp","r"])", {"udp", "r"}, "two-element array"},
      {R"({"protocol":5,"remote":"r"})", none, "numeric protocol"},
      {R"({"protocol":"tcp"})", none, "missing remote"},
      {R"({"protocol":"tcp","remote":"a","remote":"b"})", none, "repeated member"},
      {R"(["udp","r","x"])", none, "three elements"},
      {R"(["udp",1])", none, "non-string element"},
      {R"({"protocol":"tcp","remote":"r"} x)", none, "text after the value"},
      {"", none, "empty payload"},
      {"not json", none, "not JSON"},
      {R"("tcp")", none, "a bare string"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_open_meta(c.payload), c.want) << c.why << ": " << c.payload;
}

}  // namespace
}  // namespace vardune::mux

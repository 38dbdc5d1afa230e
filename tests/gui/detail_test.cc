/*
 * Tests the pure text and picture helpers of the tunnel detail page: share link and text,
 * dashboard URL, status word, tone and reconnect line, request and connection rows, and the QR
 * picture. These are plain TESTs without the state fixture. Each one calls a helper with
 * hand-built values and compares exact strings, tones or pixels.
 */
#include "gui/pages/detail.h"

#include <gtest/gtest.h>

#include "format/qr.h"
#include "state_fixture.h"

namespace vardune::gui::testing {
namespace {

using namespace std::chrono_literals;

// A tunnel with a URL shares that URL and ignores its share code. One without a URL shares
// "vardune connect" plus a link, taken from connect_url when present and otherwise built from the
// server and the share code. An empty server leaves only the path.
TEST(DetailTexts, TheShareTextIsTheUrlOrTheJoinCommand) {
  const tunnel::TunnelInfo web{.id = "web", .url = "https://web.relay.test", .share_code = "ignored"};
  EXPECT_EQ(share_text(web, *share_link(web, kServer)), "https://web.relay.test");
  const tunnel::TunnelInfo tcp{.id = "db", .share_code = "db-xyz"};
  EXPECT_EQ(share_text(tcp, *share_link(tcp, kServer)), "vardune connect https://relay.test/@vardune/connect/db-xyz");
  const tunnel::TunnelInfo offered{.id = "db", .share_code = "db-xyz", .connect_url = "https://c.test/x"};
  EXPECT_EQ(share_text(offered, *share_link(offered, kServer)), "vardune connect https://c.test/x");
  EXPECT_EQ(share_link(tcp, ""), "/@vardune/connect/db-xyz") << "no server configured";
  EXPECT_EQ(dashboard_url(kServer, "web"), "https://relay.test/@vardune/tunnels/web");
  EXPECT_EQ(dashboard_url("", "web"), "/@vardune/tunnels/web");
}

// Of these statuses only Reconnecting has a line. The line gives the retry seconds and the reason
// only when a reason is present.
TEST(DetailTexts, StatusWordDotAndReconnectLine) {
  struct Case {
    TunnelStatus status;
    const char* word;
    Tone dot;
    std::optional<std::string> line;
  } cases[] = {
      {{TunnelStatus::Connecting{}}, "Connecting", Tone::kMuted, {}},
      {{TunnelStatus::Online{}}, "Online", Tone::kGreen, {}},
      {{TunnelStatus::Reconnecting{"relay closed", 4}}, "Reconnecting", Tone::kAmber,
       "Connection lost, retrying in 4s (relay closed)"},
      {{TunnelStatus::Reconnecting{std::nullopt, 4}}, "Reconnecting", Tone::kAmber, "Connection lost, reconnecting..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_word(c.status), c.word);
    EXPECT_EQ(status_tone(c.status), c.dot) << c.word;
    EXPECT_EQ(reconnect_line(c.status), c.line) << c.word;
  }
}

// A request shows WS only when its kind is exactly lowercase "ws", and its method otherwise.
// Status tones go by hundreds: 2xx green, 3xx teal, 4xx amber, and everything else, including 1xx,
// 5xx and 0, red.
TEST(DetailRequests, MethodCellAndStatusColour) {
  EXPECT_EQ(method_cell({.kind = "ws", .method = "GET"}), "WS");
  EXPECT_EQ(method_cell({.kind = "http", .method = "POST"}), "POST");
  EXPECT_EQ(method_cell({.kind = "WS", .method = "GET"}), "GET") << "only exactly \"ws\" is a websocket";
  struct Case {
    std::uint16_t status;
    Tone tone;
  } cases[] = {{101, Tone::kRed},  {199, Tone::kRed},   {200, Tone::kGreen}, {204, Tone::kGreen},
               {299, Tone::kGreen}, {300, Tone::kTeal}, {304, Tone::kTeal}, {399, Tone::kTeal},
               {400, Tone::kAmber}, {404, Tone::kAmber}, {499, Tone::kAmber}, {500, Tone::kRed},
               {0, Tone::kRed}};
  for (const auto& c : cases) EXPECT_EQ(http_status_tone(c.status), c.tone) << c.status;
}

// The visitor line joins the known ip, country, org and flags with middle dots and ends with the
// age. 65 s shows as "1m ago" and zero as "just now", and unknown fields are left out.
TEST(DetailRequests, TheSecondLineNamesTheVisitorWhenKnown) {
  const Instant now = Instant(1h);
  const RequestEntry known{{.ip = "203.0.113.7", .country = "NL", .org = "Example", .flags = {"vpn"}}, now - 65s};
  EXPECT_EQ(request_detail_line(known, now), "203.0.113.7 · NL · Example · vpn · 1m ago");
  const RequestEntry unknown{{.ip = "203.0.113.7"}, now};
  EXPECT_EQ(request_detail_line(unknown, now), "203.0.113.7 · just now");
}

// An open row's summary is its label and its detail line is the country. A closed row instead sums
// bytes and duration, for example 1500 as 1.5 kB and 125000 as 2m 5s, with the close reason as its
// detail. open_connections counts the rows with open set, two of the three here.
TEST(DetailConnections, AnOpenRowShowsItsLabelAndOriginAClosedOneItsTotalsAndReason) {
  const tunnel::ConnectionLog open{.label = "db primary", .key = "k", .open = true, .protocol = "TCP",
                                   .ip = "203.0.113.7", .country = "NL"};
  EXPECT_EQ(connection_summary(open), "db primary");
  EXPECT_EQ(connection_detail_line(open), "NL");
  const tunnel::ConnectionLog bare{.key = "k", .open = true, .protocol = "UDP"};
  EXPECT_EQ(connection_summary(bare), "");
  EXPECT_EQ(connection_detail_line(bare), std::nullopt);
  const tunnel::ConnectionLog closed{.label = "db", .key = "k", .open = false, .protocol = "TCP", .country = "NL",
                                     .bytes_in = 1500, .bytes_out = 999, .duration = 125000, .reason = "idle"};
  EXPECT_EQ(connection_summary(closed), "1.5 kB in · 999 B out · 2m 5s");
  EXPECT_EQ(connection_detail_line(closed), "idle");
  EXPECT_EQ(open_connections({open, closed, bare}), 2u);
}

// The picture adds a two-pixel light margin on each side, so it is the symbol size plus 4 pixels
// across, with 4 RGBA bytes per pixel. Each module maps to one pixel at (x+2, y+2).
TEST(DetailQr, ThePictureIsTheSymbolWithATwoModuleQuietZoneInPageColours) {
  const std::string link = "https://web.relay.test";
  const auto symbol = format::qr_encode(link);
  const auto picture = qr_picture(link);
  ASSERT_TRUE(symbol && picture);
  ASSERT_EQ(picture->size, symbol->size + 4);
  ASSERT_EQ(picture->rgba.size(), static_cast<std::size_t>(picture->size * picture->size * 4));
  auto pixel = [&](int x, int y) {
    // Rows are stored one after another, so pixel (x, y) starts at byte (y * size + x) * 4.
    const auto* p = &picture->rgba[(static_cast<std::size_t>(y) * picture->size + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  const std::array<int, 4> dark{0x11, 0x10, 0x0E, 0xFF}, light{0xFA, 0xFA, 0xF9, 0xFF};
  for (int i = 0; i < picture->size; ++i) {
    EXPECT_EQ(pixel(i, 0), light) << "quiet zone";
    EXPECT_EQ(pixel(1, i), light) << "quiet zone";
  }
  // Every module lands one pixel, shifted by the quiet zone: the finder's corner is dark.
  EXPECT_EQ(pixel(2, 2), dark);
  for (int y = 0; y < symbol->size; ++y) {
    for (int x = 0; x < symbol->size; ++x) ASSERT_EQ(pixel(x + 2, y + 2), symbol->dark_at(x, y) ? dark : light);
  }
  // 5000 bytes exceed what any QR version holds, so qr_picture returns nothing.
  EXPECT_FALSE(qr_picture(std::string(5000, 'x'))) << "too long for any version";
}

TEST(DetailQr, LevelMAtTheSmallestVersion) {
  // 14 bytes fit version 1 at level M; 15 need version 2 (byte mode, 16 data bytes, 2 for headers).
  EXPECT_EQ(format::qr_encode("abcdefghijklmn")->size, 21);
  // A QR symbol is 17 + 4 × version modules wide, so 21 means version 1 and 25 means version 2.
  EXPECT_EQ(format::qr_encode("abcdefghijklmno")->size, 25);
}

}  // namespace
}  // namespace vardune::gui::testing

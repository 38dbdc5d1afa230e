// The tagged lines of `vardune start`, without colour: what each event prints, and the escaping
// of relay text so that a hostile server cannot drive the terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/style.h"
#include "headless/run.h"

namespace vardune::headless {
namespace {

using tunnel::TunnelEvent;
using tunnel::TunnelInfo;
using Lines = std::vector<std::string>;

// Colour is off before every test, so expected lines are plain text.
class HeadlessPrinterTest : public ::testing::Test {
 protected:
  void SetUp() override { style::set_colors_enabled(false); }
};

// Builds a TunnelInfo with the fixed id "t1" and only the fields that the Online, Replaced and
// Reconnected lines read.
TunnelInfo info_with(std::optional<std::string> url, std::optional<std::string> share,
                     std::vector<std::string> custom = {}, std::optional<std::string> access = std::nullopt) {
  TunnelInfo info;
  info.id = "t1";
  info.url = std::move(url);
  info.share_code = std::move(share);
  info.custom_urls = std::move(custom);
  info.access = std::move(access);
  return info;
}

struct Case {
  const char* why;
  TunnelEvent event;
  Lines lines;
};

TEST_F(HeadlessPrinterTest, EachEventGivesItsLines) {
  // A request without country, org or flags, so its line ends at the duration with no visitor
  // part.
  tunnel::RequestLog plain_request{.kind = "http", .method = "GET", .path = "/index.html", .status = 200,
                                   .duration = 12, .ip = "203.0.113.7"};
  tunnel::RequestLog visited = plain_request;
  visited.kind = "ws";  // the kind is never shown and the method never padded
  visited.method = "PUT";
  visited.country = "DE";
  visited.org = "Example Org";
  visited.flags = {"vpn"};
  // The opening connection carries a label, which is printed after the address. The closing one
  // has no label but carries bytes, duration and a reason instead.
  tunnel::ConnectionLog open{.label = "db", .key = "k", .open = true, .protocol = "TCP", .ip = "203.0.113.7",
                             .country = "NL", .org = "Example Org"};
  tunnel::ConnectionLog closed{.key = "k", .open = false, .protocol = "TCP", .ip = "203.0.113.7", .bytes_in = 1500,
                               .bytes_out = 200, .duration = 3200, .reason = "idle"};

  // In the connection lines the protocol is padded to six columns and "open" or "closed" to eight.
  // On closing, 1500 bytes print as "1.5 kB", 200 as "200 B" and 3200 ms as "3.2s". A Reconnecting
  // event without an error prints the loss line and no delay, even though it carries 1.
  const std::vector<Case> cases = {
      {"connecting prints nothing", TunnelEvent::Connecting{}, {}},
      {"online with a public URL", TunnelEvent::Online{info_with("https://a.example", "code")},
       {"online https://a.example"}},
      {"no URL: the share code", TunnelEvent::Online{info_with(std::nullopt, "abc-123")},
       {"online, share code abc-123"}},
      {"neither URL nor share code: an empty slot", TunnelEvent::Online{info_with(std::nullopt, std::nullopt)},
       {"online, share code "}},
      {"custom URLs follow, indented by seven blanks, then access",
       TunnelEvent::Replaced{info_with("https://a.example", std::nullopt, {"https://x.test", "https://y.test"},
                                       "password")},
       {"online https://a.example", "       https://x.test", "       https://y.test", "access: password"}},
      {"reconnected", TunnelEvent::Reconnected{info_with("https://a.example", std::nullopt)}, {"reconnected"}},
      {"request without visitor", TunnelEvent::Request{plain_request}, {"GET 200 /index.html 12ms"}},
      {"request with visitor", TunnelEvent::Request{visited}, {"PUT 200 /index.html 12ms  DE · Example Org · vpn"}},
      {"connection opening", TunnelEvent::Connection{open}, {"TCP   open    203.0.113.7  db  NL · Example Org"}},
      {"connection closing", TunnelEvent::Connection{closed},
       {"TCP   closed  203.0.113.7  1.5 kB in, 200 B out, 3.2s  idle"}},
      {"access change", TunnelEvent::Access{"anyone"}, {"access: anyone"}},
      {"loss without error", TunnelEvent::Reconnecting{std::nullopt, 1}, {"connection lost, reconnecting"}},
      {"retry after a failure", TunnelEvent::Reconnecting{"refused", 4}, {"reconnecting in 4s (refused)"}},
      {"update notice", TunnelEvent::UpdateAvailable{"1.2.3"}, {"vardune 1.2.3 is available, run vardune update"}},
      {"stopped", TunnelEvent::Closed{}, {"stopped"}},
      {"ended by the relay", TunnelEvent::Ended{"maintenance"}, {"ended: maintenance"}},
  };
  for (const auto& c : cases) EXPECT_EQ(event_messages(c.event), c.lines) << c.why;
}

// Control characters in text from the relay print as backslash escapes: ESC as \x1b, BEL as \x07,
// and a line break as the two characters \n. A reason, path or URL can therefore neither send
// terminal sequences nor split one event into two lines. The request case leaves the duration
// unset, which prints as 0ms.
TEST_F(HeadlessPrinterTest, RelayTextCannotDriveTheTerminal) {
  const std::vector<Case> cases = {
      {"reason with an escape sequence", TunnelEvent::Ended{"bye\x1b[2Jnow"}, {"ended: bye\\x1b[2Jnow"}},
      {"path with a line break", TunnelEvent::Request{{.method = "GET", .path = "/a\nb", .status = 404}},
       {"GET 404 /a\\nb 0ms"}},
      {"URL with a control character", TunnelEvent::Online{info_with("https://a\x07.example", std::nullopt)},
       {"online https://a\\x07.example"}},
  };
  for (const auto& c : cases) EXPECT_EQ(event_messages(c.event), c.lines) << c.why;
}

TEST_F(HeadlessPrinterTest, LineCarriesTheTagInBracketsAndEndsWithANewline) {
  // The tag is wrapped in brackets and followed by one blank before the message.
  EXPECT_EQ(tagged_line("web", "stopped"), "[web] stopped\n");
  // The tag is escaped like relay text, so a name with a line break still gives one line.
  EXPECT_EQ(tagged_line("a\nb", "stopped"), "[a\\nb] stopped\n");
}

// Colour is on only around the one call under test, and off again before the comparison.
TEST_F(HeadlessPrinterTest, ColourOnlyOnTheTagAndTheUnderlinedUrl) {
  style::set_colors_enabled(true);
  const std::string line = tagged_line("web", event_messages(TunnelEvent::Online{info_with("https://a.example",
                                                                                              std::nullopt)})[0]);
  style::set_colors_enabled(false);
  // The expected string is built with style::paint itself. It pins which parts are painted, the
  // bracketed tag in bold cyan and the URL underlined, and that " online " and the newline stay
  // plain, without spelling out escape codes.
  EXPECT_EQ(line, style::paint("[web]", {.color = style::Color::kCyan, .bold = true}, true) + " online " +
                      style::paint("https://a.example", {.underline = true}, true) + "\n");
}

}  // namespace
}  // namespace vardune::headless

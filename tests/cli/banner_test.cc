// The online block: its two forms, the QR code's geometry, and the QR text decoded back by an
// independent reader (zbarimg) to the address it was made from.
#include <gtest/gtest.h>


#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/style.h"
#include "cli/banner.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace vardune::cli {
namespace {

namespace fs = std::filesystem;

// Collects what print_online_banner writes. Standard error is dropped, and copy records every
// string it receives and returns copy_works, so a test can make the clipboard fail.
struct BannerCapture {
  std::string out;
  std::vector<std::string> copied;
  bool copy_works = true;
  // The lambdas capture this, so the BannerCapture must outlive the ConsoleIo it returns and must
  // not be copied after io() is called.
  ConsoleIo io() {
    return ConsoleIo{.out = [this](std::string_view s) { out += s; },
                     .err = [](std::string_view) {},
                     .copy = [this](std::string_view s) {
                       copied.emplace_back(s);
                       return copy_works;
                     }};
  }
};

// Builds the QR part of the expected banner the way the banner prints it: each qr_lines row
// indented by two spaces and ended by a newline.
std::string qr_block(std::string_view text) {
  std::string out;
  for (const auto& l : qr_lines(text)) out += "  " + l + "\n";
  return out;
}

// Splits UTF-8 text into one string per code point by extending each piece over the bytes whose
// top two bits are 10. For "█a" this gives "█" (three bytes) and "a".
std::vector<std::string> code_points(std::string_view line) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t n = 1;
    while (i + n < line.size() && (static_cast<unsigned char>(line[i + n]) & 0xC0) == 0x80) ++n;
    out.emplace_back(line.substr(i, n));
    i += n;
  }
  return out;
}

class BannerTest : public ::testing::Test {
 protected:
  // Colours are off so that expected strings are plain text; a test that turns them on turns them
  // off again.
  void SetUp() override { style::set_colors_enabled(false); }
};

TEST_F(BannerTest, UrlFormWithCustomUrlsAndClipboard) {
  BannerCapture cap;
  tunnel::TunnelInfo info{.id = "quiet-fox",
                          .url = "https://quiet-fox.relay.example",
                          .share_code = "ignored-when-a-url-exists",
                          .custom_urls = {"https://a.example", "https://b.example"}};
  // The share code is not shown because a URL exists. Only the primary URL carries "forwards to",
  // is encoded in the QR and is copied, and the custom URLs follow it on their own lines.
  print_online_banner(info, "127.0.0.1:3000", "https://relay.example", {}, cap.io());
  EXPECT_EQ(cap.out, "✓ Tunnel quiet-fox is online\n"
                     "  https://quiet-fox.relay.example  forwards to 127.0.0.1:3000\n"
                     "  https://a.example\n"
                     "  https://b.example\n"
                     "\n" + qr_block("https://quiet-fox.relay.example") +
                     "✓ Copied to clipboard\n"
                     "Press Ctrl+C to stop.\n");
  EXPECT_EQ(cap.copied, std::vector<std::string>{"https://quiet-fox.relay.example"});
}

TEST_F(BannerTest, ShareFormQrHoldsTheLinkAndTheClipboardTheCommand) {
  struct Case {
    std::optional<std::string> connect_url;
    std::string link;
    const char* why;
  };
  // The link is connect_url when the server gave one; otherwise it is built from the server and
  // the share code as server + "/@vardune/connect/" + code.
  const Case cases[] = {
      {"https://relay.example/@vardune/connect/k3y", "https://relay.example/@vardune/connect/k3y", "given link"},
      {std::nullopt, "https://relay.example/@vardune/connect/abc123", "link built from server and code"},
  };
  for (const auto& c : cases) {
    BannerCapture cap;
    // With the copy failing, no "Copied to clipboard" line appears, yet the copy of "vardune
    // connect <link>" is still attempted.
    cap.copy_works = false;
    tunnel::TunnelInfo info{.id = "db", .share_code = "abc123", .connect_url = c.connect_url, .access = "NL only"};
    // A loss of 0.05 is printed as "5% loss" on the Network line.
    spec::Shaping shaping{.loss = 0.05};
    print_online_banner(info, "127.0.0.1:5432", "https://relay.example", shaping, cap.io());
    EXPECT_EQ(cap.out, "✓ Tunnel db is online\n"
                       "  Forwarding 127.0.0.1:5432 (tcp+udp)\n"
                       "  Others run: vardune connect " + c.link + "\n"
                       "\n" + qr_block(c.link) +
                       "  Access: NL only\n"
                       "  Network: 5% loss\n"
                       "Press Ctrl+C to stop.\n")
        << c.why;
    EXPECT_EQ(cap.copied, std::vector<std::string>{"vardune connect " + c.link}) << c.why;
  }
}

TEST_F(BannerTest, NeitherFormAndStyledPieces) {
  BannerCapture cap;
  // With neither a URL nor a share code, only the header and the stop line are printed: no QR, and
  // nothing is copied.
  print_online_banner({.id = "x", .persistent = true}, "t", "s", {}, cap.io());
  EXPECT_EQ(cap.out, "✓ Tunnel x is online (persistent)\nPress Ctrl+C to stop.\n");
  EXPECT_TRUE(cap.copied.empty());

  // Colours are switched back off before any check runs, so a failed expectation cannot leave them
  // on for later tests.
  style::set_colors_enabled(true);
  BannerCapture styled;
  print_online_banner({.id = "x", .url = "https://u", .persistent = true}, "t", "s", {}, styled.io());
  style::set_colors_enabled(false);
  EXPECT_TRUE(styled.out.starts_with("\x1b[1;32m✓\x1b[0m Tunnel \x1b[1;36mx\x1b[0m is online\x1b[2m (persistent)\x1b[0m\n"))
      << styled.out;
  EXPECT_NE(styled.out.find("  \x1b[1;4;36mhttps://u\x1b[0m  \x1b[2mforwards to\x1b[0m \x1b[1mt\x1b[0m\n"),
            std::string::npos)
      << styled.out;
}

TEST_F(BannerTest, ServerTextIsEscapedButCopiedAsSent) {
  BannerCapture cap;
  // The id and URL hold an escape byte and a newline. On screen they appear as the visible text
  // \x1b and \n, but the clipboard gets the raw bytes.
  print_online_banner({.id = "a\x1b[31m", .url = "https://x\n"}, "t", "s", {}, cap.io());
  EXPECT_TRUE(cap.out.starts_with("✓ Tunnel a\\x1b[31m is online\n  https://x\\n  forwards")) << cap.out;
  EXPECT_EQ(cap.copied, std::vector<std::string>{"https://x\n"});
}

TEST(QrTest, Geometry) {
  struct Case {
    std::string text;
    std::size_t n;  // canvas width: symbol width plus the quiet zone on both sides
    const char* why;
  };
  // A version-v symbol is 17 + 4v modules wide plus a four-module quiet zone on each side. Version
  // 1 gives 21 + 8 = 29, version 3 gives 37 and version 5 gives 45, so every canvas width is odd.
  const Case cases[] = {
      {"https://quiet-fox-1234.relay.example.org", 37, "40 lower-case characters: version 3 at level M"},
      {"HELLO", 29, "alphanumeric text: version 1"},
      {"https://example.org/123456789012345678901234567890", 37,
       "a URL and 30 digits: a byte and a numeric segment fit version 3 (one byte segment needs 4)"},
      {"HTTPS://EXAMPLE.ORG/abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz01234567890123456789012345", 45,
       "upper-case, lower-case and digits: three segments fit version 5 (one byte segment needs 6)"},
      {std::string("a\0b", 3), 29, "a NUL byte is a byte like any other"},
      {std::string(3000, 'a'), 0, "too long for version 40 at level M: nothing"},
  };
  for (const auto& c : cases) {
    const auto lines = qr_lines(c.text);
    if (c.n == 0) {
      EXPECT_TRUE(lines.empty()) << c.why;
      continue;
    }
    // Each text line packs two cell rows into half-block glyphs, so a canvas of n rows needs (n +
    // 1) / 2 lines; 29 gives 15.
    ASSERT_EQ(lines.size(), (c.n + 1) / 2) << c.why;
    for (const auto& l : lines) EXPECT_EQ(code_points(l).size(), c.n) << c.why;
    std::string full, upper;
    // Light cells are drawn as filled glyphs. The top four quiet rows therefore make two all-"█"
    // lines, and since n is odd the last line holds only the final quiet row as "▀".
    for (std::size_t i = 0; i < c.n; ++i) full += "█", upper += "▀";
    EXPECT_EQ(lines[0], full) << c.why;
    EXPECT_EQ(lines[1], full) << c.why;
    EXPECT_EQ(lines.back(), upper) << c.why;
  }
  // Level M exactly (not boosted): version 1-M holds at most 20 alphanumeric characters.
  EXPECT_EQ(qr_lines(std::string(20, 'A')).size(), (29u + 1) / 2);
  // Twenty-one characters overflow version 1 and move to version 2: 25 + 8 = 33 columns, which is
  // 17 lines.
  EXPECT_EQ(qr_lines(std::string(21, 'A')).size(), (33u + 1) / 2);
}

// Turns the printed text back into cells and writes a scaled PBM image (1 = black = dark).
void write_pbm(const std::vector<std::string>& lines, const fs::path& path) {
  // A half is dark where the glyph leaves it blank: the upper cell is dark for "▄" or a space, and
  // the lower cell for "▀" or a space. Each cell becomes an 8×8 pixel block, and the image is
  // written as square, taking the row count as the width too.
  std::vector<std::vector<bool>> dark;
  for (const auto& line : lines) {
    std::vector<bool> up, down;
    for (const auto& ch : code_points(line)) {
      up.push_back(ch == "▄" || ch == " ");
      down.push_back(ch == "▀" || ch == " ");
    }
    dark.push_back(up);
    dark.push_back(down);
  }
  // Canvases are always odd, so for example 15 lines give 30 rows; dropping the last one leaves
  // the 29 real rows.
  dark.pop_back();  // the last text line holds an upper row only
  const int scale = 8;
  const std::size_t n = dark.size();
  std::ofstream out(path);
  out << "P1\n" << n * scale << " " << n * scale << "\n";
  for (std::size_t y = 0; y < n * scale; ++y) {
    for (std::size_t x = 0; x < n * scale; ++x) out << (dark[y / scale][x / scale] ? "1 " : "0 ");
    out << "\n";
  }
}

// zbarimg is a Linux program. Under wine it runs on the machine underneath, through the Linux
// shell; the decoded text arrives in a file (renamed into place once complete).
#ifdef _WIN32
bool zbarimg_reachable() {
  // On Windows outside wine there is no Linux shell to run zbarimg, so the answer is no.
  if (!testing::under_wine()) return false;
  const testing::TempDir tmp("zbar");
  const fs::path mark = tmp.path() / "found";
  // The script writes yes or no into the mark file. The shell is only started here, so the file is
  // polled for up to 300 × 100 ms, that is 30 s.
  if (!testing::start_linux_shell("command -v zbarimg >/dev/null 2>&1 && echo yes > \"$1\" || echo no > \"$1\"",
                                  {testing::linux_path(mark)}))
    return false;
  for (int i = 0; i < 300 && !fs::exists(mark); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::ifstream in(mark);
  std::string said;
  std::getline(in, said);
  return said == "yes";
}

std::optional<std::string> decode_qr(const fs::path& image, const fs::path& out) {
  // Writing to a .part file and renaming it means the existence poll below never reads a
  // half-written result.
  const std::string script = "zbarimg --raw -q \"$1\" > \"$2.part\"; mv \"$2.part\" \"$2\"";
  if (!testing::start_linux_shell(script, {testing::linux_path(image), testing::linux_path(out)})) return std::nullopt;
  for (int i = 0; i < 300 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // If the file never appears within the 30 s, nothing was decoded.
  if (!fs::exists(out)) return std::nullopt;
  std::ifstream in(out);
  std::string decoded;
  std::getline(in, decoded);
  return decoded;
}
#else
// std::system gives exit status 0 only when the shell found zbarimg.
bool zbarimg_reachable() { return std::system("command -v zbarimg >/dev/null 2>&1") == 0; }

std::optional<std::string> decode_qr(const fs::path& image, const fs::path& out) {
  // --raw prints the decoded text alone, and getline keeps its first line. zbarimg exits non-zero
  // when it finds no code, which is reported as nothing read.
  const std::string command = "zbarimg --raw -q " + image.string() + " > " + out.string();
  if (std::system(command.c_str()) != 0) return std::nullopt;
  std::ifstream in(out);
  std::string decoded;
  std::getline(in, decoded);
  return decoded;
}
#endif

TEST(QrTest, DecodesBackToTheUrl) {
  // Skipping reports why: outside wine on Windows the Linux program cannot run at all, otherwise
  // it is missing.
  if (!zbarimg_reachable()) {
#ifdef _WIN32
    if (!testing::under_wine()) GTEST_SKIP() << "zbarimg is a Linux program: this runs on Linux and under wine";
#endif
    GTEST_SKIP() << "zbarimg is not installed";
  }
  const testing::TempDir tmp("qr");
  const fs::path& dir = tmp.path();
  int n = 0;
  // The last two URLs are the mixed-segment texts from Geometry, so their segment encodings are
  // checked by an independent reader and not only by size.
  for (const std::string url : {"https://quiet-fox.relay.example", "https://relay.example/@vardune/connect/AbC-123",
                                "https://example.org/123456789012345678901234567890",
                                "HTTPS://EXAMPLE.ORG/abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz01234567890123456789012345"}) {
    // Each URL gets its own image and output name, so a result left over from an earlier URL is
    // never read back.
    const fs::path image = dir / ("qr" + std::to_string(++n) + ".pbm");
    write_pbm(qr_lines(url), image);
    std::optional<std::string> decoded = decode_qr(image, dir / ("out" + std::to_string(n)));
    ASSERT_TRUE(decoded) << "zbarimg read nothing: " << url;
    EXPECT_EQ(*decoded, url);
  }
}

}  // namespace
}  // namespace vardune::cli

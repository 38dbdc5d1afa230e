#include "cli/banner.h"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <qrcodegen/qrcodegen.hpp>

#include "base/style.h"
#include "platform/clipboard.h"
#include "shape/spec.h"

namespace vardune::cli {

namespace {

using style::Color;
using style::escape_control;
using style::paint;

constexpr int kQuietZone = 4;

// Segment modes, and the width of a segment's character count by mode and by version group
// (versions 1-9, 10-26, 27-40).
enum Mode : std::size_t { kNumeric, kAlphanumeric, kByte, kModes };
constexpr int kCountBits[kModes][3] = {{10, 12, 14}, {9, 11, 13}, {8, 16, 16}};
constexpr int kGroupVersions[3][2] = {{1, 9}, {10, 26}, {27, 40}};

bool numeric(char c) { return c >= '0' && c <= '9'; }
bool alphanumeric(char c) {
  return numeric(c) || (c >= 'A' && c <= 'Z') || std::string_view(" $%*+-./:").find(c) != std::string_view::npos;
}

/// The split of `text` into numeric, alphanumeric and byte segments that takes the fewest bits
/// at the versions of `group`: a URL followed by digits is cheaper as a byte segment and a
/// numeric one than as one byte segment. Costs are counted in sixths of a bit, so that the
/// three modes' per-character costs (10/3, 11/2 and 8 bits) are whole numbers.
std::vector<qrcodegen::QrSegment> optimal_segments(std::string_view text, int group) {
  using qrcodegen::QrSegment;
  constexpr long kUnreachable = std::numeric_limits<long>::max() / 2;
  constexpr long kCharCost[kModes] = {20, 33, 48};
  long head[kModes];
  for (std::size_t m = 0; m < kModes; ++m) head[m] = 6L * (4 + kCountBits[m][group]);

  // from[i][m]: the mode of character i on the cheapest way that leaves the next character to
  // continue in mode m (the same mode, or a new segment of mode m).
  std::vector<std::array<Mode, kModes>> from(text.size());
  std::array<long, kModes> cost{head[0], head[1], head[2]};
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    std::array<long, kModes> next{kUnreachable, kUnreachable, kUnreachable};
    const bool fits[kModes] = {numeric(c), alphanumeric(c), true};
    for (std::size_t m = 0; m < kModes; ++m) {
      if (!fits[m]) continue;
      next[m] = cost[m] + kCharCost[m];
      from[i][m] = static_cast<Mode>(m);
    }
    const std::array<long, kModes> ended = next;
    for (std::size_t to = 0; to < kModes; ++to) {
      for (std::size_t m = 0; m < kModes; ++m) {
        if (ended[m] >= kUnreachable) continue;
        const long switched = (ended[m] + 5) / 6 * 6 + head[to];
        if (switched < next[to]) {
          next[to] = switched;
          from[i][to] = static_cast<Mode>(m);
        }
      }
    }
    cost = next;
  }

  std::vector<Mode> modes(text.size());
  Mode state = static_cast<Mode>(std::min_element(cost.begin(), cost.end()) - cost.begin());
  for (std::size_t i = text.size(); i-- > 0;) {
    state = from[i][state];
    modes[i] = state;
  }
  std::vector<QrSegment> segments;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = start;
    while (end < text.size() && modes[end] == modes[start]) ++end;
    const std::string run(text.substr(start, end - start));
    switch (modes[start]) {
      case kNumeric: segments.push_back(QrSegment::makeNumeric(run.c_str())); break;
      case kAlphanumeric: segments.push_back(QrSegment::makeAlphanumeric(run.c_str())); break;
      default: segments.push_back(QrSegment::makeBytes(std::vector<std::uint8_t>(run.begin(), run.end()))); break;
    }
    start = end;
  }
  return segments;
}

/// The smallest symbol at level M that holds `text`; none when even version 40 is too small.
std::optional<qrcodegen::QrCode> encode(std::string_view text) {
  using qrcodegen::QrCode;
  // The best split depends on the width of the count fields, which grows with the version:
  // each group of versions is tried with its own split, the smallest versions first.
  for (int group = 0; group < 3; ++group) {
    try {
      // Level M exactly: letting the encoder raise the level would change the symbol's size.
      return QrCode::encodeSegments(optimal_segments(text, group), QrCode::Ecc::MEDIUM, kGroupVersions[group][0],
                                    kGroupVersions[group][1], -1, false);
    } catch (const std::exception&) {
      // Too long for this group's versions.
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> qr_lines(std::string_view text) {
  const auto code = encode(text);
  if (!code) return {};
  const int width = code->getSize();
  const int n = width + 2 * kQuietZone;
  // Outside the symbol every cell is quiet zone, which is light.
  auto dark = [&](int x, int y) {
    const int mx = x - kQuietZone;
    const int my = y - kQuietZone;
    return mx >= 0 && my >= 0 && mx < width && my < width && code->getModule(mx, my);
  };
  std::vector<std::string> lines;
  for (int y = 0; y < n; y += 2) {
    std::string line;
    for (int x = 0; x < n; ++x) {
      const bool upper = dark(x, y);
      const bool lower = y + 1 < n ? dark(x, y + 1) : true;
      // Light modules take the terminal's foreground colour, dark ones stay blank.
      if (!upper && !lower) {
        line += "█";
      } else if (!upper) {
        line += "▀";
      } else if (!lower) {
        line += "▄";
      } else {
        line += ' ';
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

void render_qr(std::string_view text, const ConsoleIo& io) {
  for (const auto& line : qr_lines(text)) io.out("  " + line + "\n");
}

bool copy_to_clipboard(std::string_view text) { return platform::set_clipboard(text).ok(); }

void print_online_banner(const tunnel::TunnelInfo& info, std::string_view target, std::string_view server,
                         const tunnel::Shaping& shaping, const ConsoleIo& io) {
  const std::string persistent = info.persistent ? paint(" (persistent)", {.dim = true}) : "";
  io.out(style::mark_ok() + " Tunnel " + paint(escape_control(info.id), {.color = Color::kCyan, .bold = true}) +
         " is online" + persistent + "\n");

  auto copied = [&](std::string_view text) {
    if (io.copy && io.copy(text)) io.out(style::mark_ok() + " Copied to clipboard\n");
  };

  if (info.url) {
    io.out("  " + paint(escape_control(*info.url), {.color = Color::kCyan, .bold = true, .underline = true}) + "  " +
           paint("forwards to", {.dim = true}) + " " + style::bold(escape_control(target)) + "\n");
    for (const auto& custom : info.custom_urls) {
      io.out("  " + paint(escape_control(custom), {.color = Color::kCyan, .underline = true}) + "\n");
    }
    io.out("\n");
    render_qr(*info.url, io);
    copied(*info.url);
  } else if (info.share_code) {
    const std::string link =
        info.connect_url ? *info.connect_url : std::string(server) + "/@vardune/connect/" + *info.share_code;
    const std::string command = "vardune connect " + link;
    io.out("  Forwarding " + style::bold(escape_control(target)) + " (tcp+udp)\n");
    io.out("  Others run: " + paint(escape_control(command), {.color = Color::kCyan, .bold = true}) + "\n");
    io.out("\n");
    render_qr(link, io);
    copied(command);
  }

  if (info.access) {
    io.out("  " + paint("Access:", {.dim = true}) + " " + paint(escape_control(*info.access), {.color = Color::kYellow}) +
           "\n");
  }
  if (auto summary = shape::describe(shaping)) {
    io.out("  " + paint("Network:", {.dim = true}) + " " + paint(*summary, {.color = Color::kYellow}) + "\n");
  }
  io.out("Press " + style::bold("Ctrl+C") + " to stop.\n");
}

}  // namespace vardune::cli

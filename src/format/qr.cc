#include "format/qr.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <qrcodegen/qrcodegen.hpp>
#include <string>

namespace vardune::format {

namespace {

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

std::optional<QrSymbol> qr_encode(std::string_view text) {
  const auto code = encode(text);
  if (!code) return std::nullopt;
  QrSymbol symbol;
  symbol.size = code->getSize();
  symbol.dark.resize(static_cast<std::size_t>(symbol.size) * symbol.size);
  for (int y = 0; y < symbol.size; ++y) {
    for (int x = 0; x < symbol.size; ++x) symbol.dark[static_cast<std::size_t>(y) * symbol.size + x] = code->getModule(x, y);
  }
  return symbol;
}

}  // namespace vardune::format

// The QR encoder of every front-end: the terminal banner prints its symbol as text and the
// desktop draws it as a picture. Level M exactly, the smallest version that holds the text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace vardune::format {

/// A QR symbol: `size` × `size` modules, row-major, true for dark.
struct QrSymbol {
  int size = 0;
  std::vector<bool> dark;
  bool dark_at(int x, int y) const { return dark[static_cast<std::size_t>(y) * size + x]; }
};

/// The symbol of `text` (its UTF-8 bytes) at error-correction level M; none when it does not fit.
std::optional<QrSymbol> qr_encode(std::string_view text);

}  // namespace vardune::format

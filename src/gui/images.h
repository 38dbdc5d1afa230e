// The program's two pictures, drawn in code: the logo (window icon and the pages' logo) and the
// tray icon. Raw RGBA, 4 bytes a pixel, not premultiplied, rows top to bottom.
#pragma once

#include <cstdint>
#include <vector>

namespace vardune::gui {

inline constexpr int kLogoSize = 128;
inline constexpr int kTrayIconSize = 32;

/// The mark at `size` × `size` pixels: a teal rounded square with a dark "v".
std::vector<std::uint8_t> draw_mark(int size);

inline std::vector<std::uint8_t> logo_rgba() { return draw_mark(kLogoSize); }
inline std::vector<std::uint8_t> tray_icon_rgba() { return draw_mark(kTrayIconSize); }

}  // namespace vardune::gui

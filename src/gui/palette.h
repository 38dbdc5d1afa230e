// The desktop window's named colours. A colour is kept as the bytes R, G, B, A with the colour
// channels already multiplied by alpha, so translucent entries are exactly the bytes the design
// fixes; the drawing code converts to the toolkit's straight-alpha colours in one place.
#pragma once

#include <cstdint>

namespace vardune::gui {

struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  constexpr bool operator==(const Color&) const = default;
};

/// An opaque colour from its 0xRRGGBB value.
constexpr Color rgb(std::uint32_t hex) {
  return Color{static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8),
               static_cast<std::uint8_t>(hex), 255};
}

/// `opaque` at `alpha`/255, premultiplied and rounded to the nearest byte.
constexpr Color tint(Color opaque, std::uint8_t alpha) {
  auto scale = [alpha](std::uint8_t channel) {
    return static_cast<std::uint8_t>((channel * alpha + 127) / 255);
  };
  return Color{scale(opaque.r), scale(opaque.g), scale(opaque.b), alpha};
}

inline constexpr Color TEXT = rgb(0xFAFAF9);
inline constexpr Color TEXT_LABEL = rgb(0xA8A29E);
inline constexpr Color TEXT_MUTED = rgb(0x79716B);
inline constexpr Color FIELD_FILL = rgb(0x171613);
inline constexpr Color CARD_FILL = rgb(0x1C1A17);
inline constexpr Color CONTROL_FILL = rgb(0x221F1B);
inline constexpr Color TEAL = rgb(0x14B8A6);
inline constexpr Color PRIMARY = rgb(0x2DD4BF);
inline constexpr Color PRIMARY_HOVER = rgb(0x5EEAD4);
inline constexpr Color ON_PRIMARY = rgb(0x05201C);
inline constexpr Color GREEN = rgb(0x34D399);
inline constexpr Color AMBER = rgb(0xFBBF24);
inline constexpr Color RED = rgb(0xF87171);
inline constexpr Color HAIRLINE = tint(rgb(0xFFFFFF), 33);
inline constexpr Color FIELD_STROKE = tint(rgb(0xFFFFFF), 18);
inline constexpr Color RED_TINT = tint(RED, 33);
inline constexpr Color AMBER_TINT = tint(AMBER, 33);
inline constexpr Color SELECTION_FILL = tint(TEAL, 36);
inline constexpr Color PANEL_FILL = rgb(0x11100E);

}  // namespace vardune::gui

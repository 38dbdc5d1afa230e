// The window's look in toolkit terms: palette colours as the toolkit takes them, and the theme
// that the window installs when it is created.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <optional>

#include "gui/palette.h"

namespace vardune::gui {

/// `c` as the toolkit's straight-alpha colour. Our palette is premultiplied, the toolkit blends
/// straight alpha, so the colour channels are divided by alpha (rounded) to paint the same pixels.
ImU32 im_color(Color c);
ImVec4 im_color4(Color c);

/// Installs the window's theme: the dark colours with our palette, corner radii, spacing and
/// sizes, and the fonts (the atlas must not be built yet). Run once per toolkit context.
void install_look();

/// The rectangle from `min` to `max`, filled with `fill` and outlined 1 px wide in `stroke` on
/// its outermost pixels, either as given. The rectangle is first snapped to whole pixels, so the
/// stroke covers exactly one pixel row and column wherever the layout puts it (the toolkit's
/// stroke sits on pixel centres only for a rectangle on whole pixels; half a pixel off, it
/// spreads over two at half contrast), and fill and stroke share their edges.
void framed_rect(ImDrawList* draw, ImVec2 min, ImVec2 max, std::optional<Color> fill, std::optional<Color> stroke,
                 float rounding);

/// `min`..`max` snapped to whole pixels, as framed_rect draws it.
ImRect snapped(ImVec2 min, ImVec2 max);

/// Frame layout of the window.
inline constexpr float kWindowWidth = 396;
inline constexpr float kWindowHeight = 704;
inline constexpr float kTopBarHeight = 52;
inline constexpr float kTopBarMargin = 16;
inline constexpr float kNoticeWidth = 364;
inline constexpr float kNoticeBottom = 16;

}  // namespace vardune::gui

// The window's fonts. The toolkit cannot resize a font at run time, so every (family, size) that
// the window draws with is baked into the atlas once, when the window is created.
#pragma once

#include <span>

struct ImFont;
struct ImFontAtlas;

namespace vardune::gui {

enum class Family { kProportional, kMonospace, kSemibold, kBold };

struct FontSize {
  Family family;
  float size;
};

/// Every pair baked into the atlas; a page that needs another size adds it here.
std::span<const FontSize> baked_font_sizes();

/// Adds the embedded faces at every baked size to `atlas` (not yet built) and makes the
/// proportional 14 px face the default.
void install_fonts(ImFontAtlas& atlas);

/// The face of `family` at `size` px from the current context's atlas; the nearest baked size of
/// the family when that size was not baked (a slip that the widget tests catch).
ImFont* font(Family family, float size);

/// The TrueType bytes of the proportional face, for text drawn outside the toolkit (tray menu).
std::span<const unsigned char> proportional_font_data();

/// True when `size` of `family` is baked exactly.
bool is_baked(Family family, float size);

}  // namespace vardune::gui

// How the dashboard's colours reach a terminal: as themselves where it takes 24-bit colour, as
// their nearest in the 256-colour palette, or as a stand-in among the basic colours on terminals
// with 16 or 8 (TERM=xterm, the Linux console, the Windows console), chosen so that what the
// colours tell apart (the status classes of the requests above all) stays apart. No colour of
// the terminal is ever redefined: the user's palette stays as it was.
#pragma once

#include <cstdint>

#include "tui/widgets.h"

namespace vardune::tui {

enum class ColourDepth : std::uint8_t {
  kNone,       // no colour at all
  kBasic8,     // the eight basic colours, numbered 0 to 7
  kBasic16,    // those and their bright forms, numbered 8 to 15
  kConsole16,  // the Windows console: the eight basic colours, bright through attributes
  k256,        // the 256-colour palette
  kDirect,     // 24-bit colour: the number is 0xRRGGBB
};

/// The depth of a terminal whose description offers `colours` colours (0 without colour).
ColourDepth colour_depth(int colours);

/// One of the eight basic colours (0 black, 1 red, 2 green, 3 yellow, 4 blue, 5 magenta, 6 cyan,
/// 7 white), plain or bright.
struct BasicColour {
  int number = 0;
  bool bright = false;
  bool operator==(const BasicColour&) const = default;
};

/// A colour of the Windows console as its attribute bits give it: blue 1, green 2, red 4 and
/// intensity 8, the foreground's bits as they are, the background's shifted down by four.
BasicColour console_colour(unsigned bits);

struct TerminalColours {
  ColourDepth depth = ColourDepth::kNone;
  /// The Windows console only: the background its text has now. Its terminal library has no
  /// "the terminal's own colour" for one side of a pair, so a pair that colours the text names
  /// this background.
  BasicColour console_bg{0, false};
};

/// A cell's colours as the terminal library draws them: the colour numbers of its pair (-1 the
/// terminal's own) and the attributes that go with them.
struct Ink {
  int fg = -1;
  int bg = -1;
  /// Bold text; on the Windows console also what makes a foreground bright.
  bool bold = false;
  /// The Windows console's bright background.
  bool dim = false;
  /// A background colour where the terminal has none that stands out from its own background
  /// and leaves every text colour readable: the cell is drawn in reverse instead.
  bool reverse = false;
  bool operator==(const Ink&) const = default;
};

/// How `style` is drawn on `terminal`.
Ink ink_for(const Style& style, const TerminalColours& terminal);

/// The nearest colour among the 256-colour palette's cube and grey ramp (16 to 255), whose
/// values terminals agree on; the first 16 follow the user's theme and are never picked.
int nearest_256(const Color& color);

}  // namespace vardune::tui

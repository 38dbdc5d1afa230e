// 24-bit colour for the dashboard on terminals whose description offers only 256 colours but
// that say, through COLORTERM, that they take 24-bit colour (as most such terminals do). The
// terminal library draws only what the description offers, so the dashboard opens a variant of
// the description: the same terminal with direct colours, compiled for this run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vardune::tui {

/// True when COLORTERM says the terminal takes 24-bit colour: "truecolor" or "24bit".
bool colorterm_says_direct(const std::optional<std::string>& colorterm);

/// The terminal description, in the source form of the terminal database, of `name`: the
/// terminal `term` with direct colours (colour numbers are 0xRRGGBB; 0 to 7 stay the basic ones).
std::string direct_colour_source(std::string_view name, std::string_view term);

/// The terminal type to open the dashboard with: nothing to keep $TERM as it is (it already has
/// direct colours, COLORTERM does not ask for them, or no variant could be made), else the name
/// of the variant, made available to the terminal library for the rest of the process.
std::optional<std::string> direct_colour_terminal();

}  // namespace vardune::tui

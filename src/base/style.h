// Terminal styling shared by every printer: whether to write colour at all, the styled pieces
// (one basic colour plus bold/dim/underline), the status marks, and the escaping of text that
// came from visitors or the server so that it can never drive the terminal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vardune::style {

/// Colour is on when standard output is a terminal whose TERM is not "dumb". CLICOLOR_FORCE
/// (set and not "0") turns it on regardless; otherwise NO_COLOR (set and not empty) or
/// CLICOLOR=0 turn it off. A console that refused to interpret escape sequences
/// (`console_takes_escapes` false) gets no colour at all. The final error line on standard
/// error follows the same decision.
bool decide_colors(bool stdout_is_terminal, bool console_takes_escapes, const std::optional<std::string>& term,
                   const std::optional<std::string>& no_color, const std::optional<std::string>& clicolor,
                   const std::optional<std::string>& clicolor_force);

/// The decision for this process: off until set. The process entry sets it once at start-up
/// from the real console and environment (decide_colors); tests set it as they need.
bool colors_enabled();
void set_colors_enabled(bool on);

enum class Color { kNone, kRed, kGreen, kYellow, kMagenta, kCyan };

struct Style {
  Color color = Color::kNone;
  bool bold = false;
  bool dim = false;
  bool underline = false;
};

/// `text` wrapped in the escape sequences of `style`, or unchanged when colour is off.
std::string paint(std::string_view text, Style style);
std::string paint(std::string_view text, Style style, bool colors);

std::string cyan(std::string_view text);
std::string bold(std::string_view text);
std::string dim(std::string_view text);

/// The marks: "✓" green bold, "!" yellow bold, "↑" cyan, "●" green, "○" dim, "✗" red bold.
std::string mark_ok();
std::string mark_warn();
std::string mark_update();
std::string mark_online();
std::string mark_offline();
std::string mark_error();

/// Text from outside (visitors' paths, server reasons, names) made safe for a terminal: control
/// characters (C0, DEL, C1) become visible escapes ("\n", "\t", "\r", "\x1b", "\u{9b}"), and
/// bytes that are not UTF-8 become U+FFFD. Everything else passes unchanged.
std::string escape_control(std::string_view text);

}  // namespace vardune::style

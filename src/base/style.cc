/*
 * Decides and applies terminal colour, and escapes control characters in outside text.
 * decide_colors only computes a choice. The process keeps that choice in one flag through
 * set_colors_enabled, and paint and every helper built on it read the flag each time they run.
 */
#include "base/style.h"

#include <atomic>
#include <cstdio>

#include "base/unicode.h"

namespace vardune::style {
namespace {

// Off until the process entry decides from the console and the environment.
std::atomic<bool> g_colors{false};

const char* color_code(Color c) {
  switch (c) {
    case Color::kRed: return "31";
    case Color::kGreen: return "32";
    case Color::kYellow: return "33";
    case Color::kMagenta: return "35";
    case Color::kCyan: return "36";
    case Color::kNone: break;
  }
  // kNone yields no code, so paint adds only the bold, dim or underline codes.
  return nullptr;
}

}  // namespace

bool decide_colors(bool stdout_is_terminal, bool console_takes_escapes, const std::optional<std::string>& term,
                   const std::optional<std::string>& no_color, const std::optional<std::string>& clicolor,
                   const std::optional<std::string>& clicolor_force) {
  // Escapes that the console would print as text are never wanted, forced or not.
  if (!console_takes_escapes) return false;
  // Forcing is checked before NO_COLOR and CLICOLOR, so it wins over both.
  if (clicolor_force && *clicolor_force != "0") return true;
  if (no_color && !no_color->empty()) return false;
  if (clicolor && *clicolor == "0") return false;
  // An unset TERM counts as not "dumb".
  return stdout_is_terminal && term.value_or("") != "dumb";
}

bool colors_enabled() { return g_colors.load(); }

void set_colors_enabled(bool on) { g_colors.store(on); }

std::string paint(std::string_view text, Style s, bool colors) {
  std::string codes;
  auto add = [&](const char* code) {
    if (!codes.empty()) codes += ';';
    codes += code;
  };
  if (s.bold) add("1");
  if (s.dim) add("2");
  if (s.underline) add("4");
  if (const char* c = color_code(s.color)) add(c);
  // With no codes there is nothing to reset, so the text stays bare even with colour on. mark_ok
  // gives "\x1b[1;32m✓\x1b[0m".
  if (!colors || codes.empty()) return std::string(text);
  return "\x1b[" + codes + "m" + std::string(text) + "\x1b[0m";
}

std::string paint(std::string_view text, Style s) { return paint(text, s, colors_enabled()); }

std::string cyan(std::string_view text) { return paint(text, {.color = Color::kCyan}); }
std::string bold(std::string_view text) { return paint(text, {.bold = true}); }
std::string dim(std::string_view text) { return paint(text, {.dim = true}); }

std::string mark_ok() { return paint("✓", {.color = Color::kGreen, .bold = true}); }
std::string mark_warn() { return paint("!", {.color = Color::kYellow, .bold = true}); }
std::string mark_update() { return paint("↑", {.color = Color::kCyan}); }
std::string mark_online() { return paint("●", {.color = Color::kGreen}); }
std::string mark_offline() { return paint("○", {.dim = true}); }
std::string mark_error() { return paint("✗", {.color = Color::kRed, .bold = true}); }

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = unicode::next_code_point(text, pos);
    switch (cp) {
      // next_code_point has already moved pos past the character, so continue goes straight to the
      // next one.
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    char buf[16];
    // C0 controls and DEL become two hex digits: ESC becomes "\x1b".
    if (cp < 0x20 || cp == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if (cp >= 0x80 && cp < 0xA0) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      unicode::append_utf8(out, cp);
    }
  }
  return out;
}

}  // namespace vardune::style

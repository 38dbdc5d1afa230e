#include "tui/direct_colour.h"

#include <cstdio>
#include <filesystem>
#include <random>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/terminal.h"

// After everything else: the terminal database header defines macros with common names.
#include <ncursesw/curses.h>
#include <ncursesw/term.h>

namespace vardune::tui {

namespace fs = std::filesystem;

namespace {

constexpr const char* kVariantName = "vardune-direct";

// A name that goes into the description's source as it is, so only the characters that terminal
// names use.
bool plain_terminal_name(std::string_view term) {
  if (term.empty() || term.size() > 64) return false;
  for (char c : term) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

/// Whether the description of $TERM already offers direct colours.
bool term_has_direct_colours() {
  int status = 0;
  if (setupterm(nullptr, fileno(stdout), &status) != OK) return false;
  char capability[] = "colors";
  const int colours = tigetnum(capability);
  del_curterm(cur_term);
  return colours >= (1 << 24);
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

/// Compiles `source` with the terminal database's compiler; the compiled entry of `name`.
std::optional<std::string> compile(const std::string& source, const std::string& name) {
  const fs::path dir = platform::temp_dir() / ("vardune-terminfo-" + std::to_string(std::random_device{}()));
  if (!platform::create_private_dir(dir)) return std::nullopt;
  std::optional<std::string> compiled;
  auto ran = platform::run_process({"tic", "-x", "-o", dir.string(), "-"}, {.input = source, .capture_output = true});
  if (ran && ran->exit_code == 0) {
    std::error_code ec;
    // The entry sits in a folder named after its first letter (or that letter's hex code).
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() != name) continue;
      if (auto bytes = platform::read_file(it->path(), 1 << 20)) compiled = std::move(*bytes);
      break;
    }
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return compiled;
}

}  // namespace

bool colorterm_says_direct(const std::optional<std::string>& colorterm) {
  return colorterm && (*colorterm == "truecolor" || *colorterm == "24bit");
}

std::string direct_colour_source(std::string_view name, std::string_view term) {
  // Colour numbers below 8 keep their basic meaning; the others are 0xRRGGBB.
  const auto set_colour = [](char basic, const char* extended) {
    return std::string("\\E[%?%p1%{8}%<%t") + basic + "%p1%d%e" + extended +
           ";2;%p1%{65536}%/%d;%p1%{256}%/%{255}%&%d;%p1%{255}%&%d%;m";
  };
  return std::string(name) + "|" + std::string(term) + " with direct colours,\n" +
         "\tRGB, colors#0x1000000, pairs#0x10000,\n" +
         "\tsetaf=" + set_colour('3', "38") + ",\n" +
         "\tsetab=" + set_colour('4', "48") + ",\n" +
         "\tuse=" + std::string(term) + ",\n";
}

std::optional<std::string> direct_colour_terminal() {
  if (!colorterm_says_direct(platform::env("COLORTERM"))) return std::nullopt;
  const auto term = platform::env("TERM");
  if (!term || !plain_terminal_name(*term) || term_has_direct_colours()) return std::nullopt;
  auto compiled = compile(direct_colour_source(kVariantName, *term), kVariantName);
  if (!compiled) return std::nullopt;
  // The terminal library reads a compiled description from TERMINFO itself when it starts
  // with "hex:"; a name other than $TERM keeps it out of the way of programs started later.
  platform::set_env("TERMINFO", "hex:" + hex(*compiled));
  return std::string(kVariantName);
}

}  // namespace vardune::tui

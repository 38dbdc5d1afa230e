/*
 * Builds the console block shown when a tunnel comes online. print_online_banner writes the status
 * line, then either the public URL with its custom URLs or, for a share code, the command others
 * run. It renders the link as a QR code through render_qr, which indents each line from qr_lines.
 * It hands a text to the ConsoleIo copy hook and reports the copy only when that hook exists and
 * returns true. Every server-supplied string passes through escape_control before it reaches the
 * terminal.
 */
#include "cli/banner.h"

#include "base/style.h"
#include "format/qr.h"
#include "platform/clipboard.h"
#include "shape/spec.h"

namespace vardune::cli {

namespace {

using style::Color;
using style::escape_control;
using style::paint;

// Width in modules of the light border added on every side of the symbol; the grid grows by twice
// this in each direction.
constexpr int kQuietZone = 4;

}  // namespace

std::vector<std::string> qr_lines(std::string_view text) {
  const auto code = format::qr_encode(text);
  if (!code) return {};
  const int width = code->size;
  // n counts the grid with its border: a symbol of size 21 gives n = 29.
  const int n = width + 2 * kQuietZone;
  // Outside the symbol every cell is quiet zone, which is light.
  auto dark = [&](int x, int y) {
    const int mx = x - kQuietZone;
    const int my = y - kQuietZone;
    return mx >= 0 && my >= 0 && mx < width && my < width && code->dark_at(mx, my);
  };
  std::vector<std::string> lines;
  // Each text line covers rows y and y + 1 with half-block characters, so a 29-row grid gives 15
  // lines, the last of them covering row 28 alone.
  for (int y = 0; y < n; y += 2) {
    std::string line;
    for (int x = 0; x < n; ++x) {
      const bool upper = dark(x, y);
      // A row past the grid counts as dark, so the last line's missing lower half stays blank
      // instead of drawing a light strip.
      const bool lower = y + 1 < n ? dark(x, y + 1) : true;
      // Light modules take the terminal's foreground colour, dark ones stay blank.
      if (!upper && !lower) {
        line += "█";
      } else if (!upper) {
        line += "▀";
      } else if (!lower) {
        line += "▄";
      } else {
        line += ' ';
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

void render_qr(std::string_view text, const ConsoleIo& io) {
  for (const auto& line : qr_lines(text)) io.out("  " + line + "\n");
}

bool copy_to_clipboard(std::string_view text) { return platform::set_clipboard(text).ok(); }

void print_online_banner(const tunnel::TunnelInfo& info, std::string_view target, std::string_view server,
                         const spec::Shaping& shaping, const ConsoleIo& io) {
  const std::string persistent = info.persistent ? paint(" (persistent)", {.dim = true}) : "";
  io.out(style::mark_ok() + " Tunnel " + paint(escape_control(info.id), {.color = Color::kCyan, .bold = true}) +
         " is online" + persistent + "\n");

  // Reports the copy only when a copy hook is set and it succeeds; otherwise nothing is printed.
  auto copied = [&](std::string_view text) {
    if (io.copy && io.copy(text)) io.out(style::mark_ok() + " Copied to clipboard\n");
  };

  if (info.url) {
    io.out("  " + paint(escape_control(*info.url), {.color = Color::kCyan, .bold = true, .underline = true}) + "  " +
           paint("forwards to", {.dim = true}) + " " + style::bold(escape_control(target)) + "\n");
    for (const auto& custom : info.custom_urls) {
      io.out("  " + paint(escape_control(custom), {.color = Color::kCyan, .underline = true}) + "\n");
    }
    io.out("\n");
    render_qr(*info.url, io);
    copied(*info.url);
  } else if (info.share_code) {
    // A connect URL from the server wins; otherwise the link is built from the server base, which
    // must come without a trailing slash or the path gets a doubled one.
    const std::string link =
        info.connect_url ? *info.connect_url : std::string(server) + "/@vardune/connect/" + *info.share_code;
    const std::string command = "vardune connect " + link;
    io.out("  Forwarding " + style::bold(escape_control(target)) + " (tcp+udp)\n");
    io.out("  Others run: " + paint(escape_control(command), {.color = Color::kCyan, .bold = true}) + "\n");
    io.out("\n");
    render_qr(link, io);
    // The share case copies the whole command, while the QR code carries only the link.
    copied(command);
  }

  if (info.access) {
    io.out("  " + paint("Access:", {.dim = true}) + " " + paint(escape_control(*info.access), {.color = Color::kYellow}) +
           "\n");
  }
  // describe yields nothing when the shaping has nothing to show, and then the Network line is
  // left out.
  if (auto summary = shape::describe(shaping)) {
    io.out("  " + paint("Network:", {.dim = true}) + " " + paint(*summary, {.color = Color::kYellow}) + "\n");
  }
  io.out("Press " + style::bold("Ctrl+C") + " to stop.\n");
}

}  // namespace vardune::cli

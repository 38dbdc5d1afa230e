// The block a tunnel shows once it is online: its public address (or, for a TCP tunnel, the
// command that others run to join it), that address again as a QR code, and a copy of it on the
// clipboard.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/spinner.h"
#include "spec/spec.h"
#include "tunnel/info.h"

namespace vardune::cli {

/// Prints the online block of `info`. `target` is the local side's display line, `server` the
/// run's server base URL (no trailing "/"). Server-supplied texts are shown escaped; the
/// clipboard gets them as received. A QR code that cannot be made and a clipboard that cannot
/// be written only leave their lines out.
void print_online_banner(const tunnel::TunnelInfo& info, std::string_view target, std::string_view server,
                         const spec::Shaping& shaping, const ConsoleIo& io);

/// The QR code of `text` at error-correction level M as text lines (without indentation): a
/// quiet zone of 4 modules, two module rows per line, light modules drawn and dark ones left
/// blank. Empty when the text does not fit.
std::vector<std::string> qr_lines(std::string_view text);

/// Prints qr_lines(`text`), each as "  {}\n".
void render_qr(std::string_view text, const ConsoleIo& io);

/// Puts `text` on the system clipboard; true when that worked. Prints nothing.
bool copy_to_clipboard(std::string_view text);

}  // namespace vardune::cli

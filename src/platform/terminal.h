// The console: whether a standard stream is a terminal, the environment that decides colour,
// and the key-by-key console that interactive prompts use.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vardune::platform {

enum class StdStream { kIn, kOut, kErr };

bool is_terminal(StdStream stream);

/// Writes `text` (UTF-8) to standard output or error in one piece and at once. A Windows
/// console gets it as UTF-16 through the console itself: the C runtime hands a console one byte
/// per write, which splits every character outside ASCII. Anything else (a file, a pipe, a
/// terminal here) gets the UTF-8 bytes. Writes from several threads never interleave.
void write_std(StdStream stream, std::string_view text);

/// The width in columns of the terminal that `stream` is attached to; nothing when it is not a
/// terminal or does not say.
std::optional<int> terminal_columns(StdStream stream);

/// A size in character cells.
struct CellSize {
  int columns = 0;
  int rows = 0;
};

/// The size of the console window that a full-screen program draws on, read afresh, where the
/// terminal library hears of no resize: the Windows console, whose library never reports one
/// and keeps drawing at the size it started with. Nothing elsewhere (a terminal here tells of a
/// resize by a signal, which the library turns into a key) or when it cannot be read.
std::optional<CellSize> console_window_size();

/// The colours that text on the console window has now, as the console's attribute bits
/// (foreground in the low four, background in the next four), where a full-screen program's
/// terminal library cannot leave a colour to the terminal: the Windows console. Nothing
/// elsewhere, or when it cannot be read.
std::optional<unsigned> console_text_attributes();

/// The value of an environment variable, when it is set.
std::optional<std::string> env(const char* name);

/// Sets an environment variable for this process and the programs it starts later.
void set_env(const char* name, const std::string& value);

/// One key press as a prompt sees it. kChar carries the typed character; kInterrupt is Ctrl+C
/// (which does not raise a signal while a prompt reads keys); kEnd means the input is closed.
struct Key {
  enum Kind { kChar, kEnter, kBackspace, kUp, kDown, kLeft, kRight, kEscape, kInterrupt, kEnd, kOther };
  Kind kind = kOther;
  char32_t ch = 0;
};

/// A terminal put in key-by-key mode (no echo, no line editing, Ctrl+C as a key) for as long
/// as the object lives; the previous mode is restored when it is destroyed.
class Console {
 public:
  virtual ~Console() = default;
  /// Blocks until the next key.
  virtual Result<Key> read_key() = 0;
  /// Draws text as is (escape sequences included).
  virtual Status write(std::string_view text) = 0;
};

/// The process's console for prompts: keys from the controlling terminal, drawing on standard
/// error. Fails with "IO error: not a terminal" when standard error is not a terminal.
Result<std::unique_ptr<Console>> open_prompt_console();

/// A console on the terminal device at `path`, read and drawn on both ways (tests use the
/// follower side of a PseudoTerminal).
Result<std::unique_ptr<Console>> open_console_device(const std::string& path);

/// A pseudo-terminal whose controlling side the caller holds: for testing prompts as a user
/// meets them.
class PseudoTerminal {
 public:
  static Result<std::unique_ptr<PseudoTerminal>> open();
  virtual ~PseudoTerminal() = default;
  /// The path of the terminal side, for open_console_device.
  virtual const std::string& device() const = 0;
  /// Types `keys` on the terminal.
  virtual Status type(std::string_view keys) = 0;
  /// What the terminal side drew since the previous call, up to and including the first
  /// `needle`; when `limit` passes first, everything collected.
  virtual std::string read_until(std::string_view needle, std::chrono::milliseconds limit) = 0;
  /// Sets the size that the terminal side reports (a fresh one reports none).
  virtual Status resize(int columns, int rows) = 0;
};

/// Makes the character type of the C locale UTF-8: the user's locale when it is UTF-8, else
/// "C.UTF-8" (a terminal library prints box and braille characters wrongly otherwise). Touches
/// LC_CTYPE only, so number formatting stays as it was. False when no UTF-8 locale exists.
bool use_utf8_ctype();

/// While armed, a fatal signal (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTERM, SIGHUP, SIGQUIT)
/// first gives the terminal back (the input mode saved when arming, main screen, cursor shown)
/// and then takes its default course. Arm before taking the terminal over; disarm after giving
/// it back.
void arm_terminal_restore_on_fatal_signal();
void disarm_terminal_restore_on_fatal_signal();

}  // namespace vardune::platform

// The console spinner of the plain printers: one line on standard error that advances on a
// thread of its own every 100 ms while it is shown, and is erased when it is cleared. Nothing is
// drawn when standard error is not a terminal, so redirected runs carry no spinner bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vardune::cli {

/// What a plain printer talks to: standard output for its lines, standard error for the
/// spinner, and the clipboard. The process's own is process_console_io(); tests capture.
struct ConsoleIo {
  /// One formatted write to standard output (a whole line).
  std::function<void(std::string_view)> out;
  /// A write to standard error (the spinner's drawing).
  std::function<void(std::string_view)> err;
  bool out_is_terminal = false;
  bool err_is_terminal = false;
  /// The width of the terminal on standard error now, or nothing when unknown; the spinner's
  /// line is cut to it, since a line that wraps cannot be erased with a carriage return.
  std::function<std::optional<int>()> columns;
  std::chrono::milliseconds tick{100};
  /// Puts a text on the clipboard; true when it is there now.
  std::function<bool(std::string_view)> copy;
};

/// The process's own standard output and error.
ConsoleIo process_console_io();

/// One spinner line. Its thread redraws it until finish_and_clear() (or destruction).
class Spinner {
 public:
  Spinner(const ConsoleIo& io, std::string message);
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  void set_message(std::string message);
  /// Stops the ticking and erases the line.
  void finish_and_clear();
  /// Writes `line` to standard output; when both streams are the same terminal the spinner is
  /// erased first and drawn again below the line, so the two never share a row.
  void print_line(std::string_view line);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

/// While one lives, no spinner of the process draws: a shown one is erased at once and drawn
/// again when the last hold ends. Whatever writes to the terminal beside a running printer (a
/// prompt, for one) holds the spinners, so that its text never shares a row with theirs and is
/// never drawn over.
class SpinnerHold {
 public:
  SpinnerHold();
  ~SpinnerHold();
  SpinnerHold(const SpinnerHold&) = delete;
  SpinnerHold& operator=(const SpinnerHold&) = delete;
};

/// `frame`, a blank and `message`, the message cut so that the whole line takes fewer than
/// `columns` terminal columns (so the cursor never reaches the edge); everything when unknown.
std::string spinner_line(std::string_view frame, std::string_view message, std::optional<int> columns);

/// The caller's one spinner slot.
using SpinnerSlot = std::unique_ptr<Spinner>;

/// The 29 braille frames, shown in turn.
inline constexpr std::string_view kSpinnerFrames = "⠁⠁⠉⠙⠚⠒⠂⠂⠒⠲⠴⠤⠄⠄⠤⠠⠠⠤⠦⠖⠒⠐⠐⠒⠓⠋⠉⠈⠈";

/// Shows `message`: changes the spinner in `slot`, or starts one there when it is empty.
void spinner_start(SpinnerSlot& slot, std::string message, const ConsoleIo& io);
/// "Connection lost, reconnecting..." without an error, else "Reconnecting in {}s... ({})".
/// The error text is escaped, since it may carry what a server sent.
std::string reconnecting_message(std::uint64_t retry_secs, const std::optional<std::string>& error);
void spinner_reconnecting(SpinnerSlot& slot, std::uint64_t retry_secs, const std::optional<std::string>& error,
                          const ConsoleIo& io);
/// Takes the spinner out of the slot, stops it and erases its line; nothing when empty.
void spinner_clear(SpinnerSlot& slot);
/// Prints a whole line to standard output beside the spinner in `slot` (see Spinner::print_line).
void print_beside(const SpinnerSlot& slot, std::string_view line, const ConsoleIo& io);

}  // namespace vardune::cli

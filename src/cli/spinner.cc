/*
 * Gives each visible spinner a thread of its own that advances one frame every io.tick and redraws
 * a single line on standard error. A process-wide registry lists the shown spinners, so that a
 * SpinnerHold can erase them all at once and the last hold's end can draw them again. Each
 * spinner's state is guarded by its own mutex, always taken after the registry's. The slot helpers
 * keep at most one spinner per slot and route standard-output lines through it, so that the two
 * never share a row.
 */
#include "cli/spinner.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/style.h"
#include "base/unicode.h"
#include "cli/banner.h"
#include "platform/terminal.h"

namespace vardune::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Redrawing more often than this only makes the terminal flicker.
constexpr auto kMinRedraw = std::chrono::milliseconds(50);
constexpr std::string_view kEraseLine = "\r\x1b[2K";

// Splits kSpinnerFrames into one string per code point: a lead byte plus the continuation bytes
// (10xxxxxx) after it. The list is built once, on first use.
const std::vector<std::string>& frames() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    std::string_view rest = kSpinnerFrames;
    while (!rest.empty()) {
      std::size_t n = 1;
      while (n < rest.size() && (static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80) ++n;
      out.emplace_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    return out;
  }();
  return all;
}

void write_stdout(std::string_view text) {
  platform::write_std(platform::StdStream::kOut, text);
}

void write_stderr(std::string_view text) {
  platform::write_std(platform::StdStream::kErr, text);
}

/// The spinners shown now, and how many holds keep them off the terminal. Lock order: this
/// registry's mutex before a spinner's own.
struct Registry {
  std::mutex mu;
  std::vector<Spinner::State*> shown;
  // Atomic so that draw can check it under a spinner's own mutex without taking the registry's.
  std::atomic<int> holds{0};
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

ConsoleIo process_console_io() {
  return ConsoleIo{
      .out = write_stdout,
      .err = write_stderr,
      .out_is_terminal = platform::is_terminal(platform::StdStream::kOut),
      .err_is_terminal = platform::is_terminal(platform::StdStream::kErr),
      .columns = [] { return platform::terminal_columns(platform::StdStream::kErr); },
      .copy = copy_to_clipboard,
  };
}

struct Spinner::State {
  ConsoleIo io;
  std::mutex mu;
  std::condition_variable wake;
  std::string message;
  std::size_t frame = 0;
  bool drawn = false;
  bool done = false;
  Clock::time_point last_draw{};
  std::thread ticker;

  // Callers hold `mu`. Nothing is drawn while a hold lasts; the hold's end draws again.
  void draw() {
    if (registry().holds.load() > 0) return;
    const std::optional<int> width = io.columns ? io.columns() : std::nullopt;
    const std::string frame_text = frames()[frame];
    std::string line = spinner_line(frame_text, message, width);
    // spinner_line keeps the frame at the front, so after cutting, its bytes are replaced in place
    // by the green-painted frame. This keeps the colour codes out of the width count.
    line.replace(0, frame_text.size(), style::paint(frame_text, {.color = style::Color::kGreen}));
    io.err(std::string(kEraseLine) + line);
    drawn = true;
    last_draw = Clock::now();
  }
  void erase() {
    if (!drawn) return;
    io.err(kEraseLine);
    drawn = false;
  }

  void run() {
    std::unique_lock lock(mu);
    while (!done) {
      // wait_for returns true once finish_and_clear has set done, which ends the loop without
      // another frame. A timeout advances the frame, wrapping at the frame count.
      if (wake.wait_for(lock, io.tick, [this] { return done; })) break;
      frame = (frame + 1) % frames().size();
      draw();
    }
  }
};

Spinner::Spinner(const ConsoleIo& io, std::string message) : state_(std::make_shared<State>()) {
  state_->io = io;
  state_->message = std::move(message);
  // Without a terminal on standard error the spinner is never registered, drawn or ticked;
  // set_message still stores the text.
  if (!io.err_is_terminal) return;
  {
    // Known to holds before it first draws, so that a hold that starts now erases it too.
    std::lock_guard lock(registry().mu);
    registry().shown.push_back(state_.get());
  }
  {
    std::lock_guard lock(state_->mu);
    state_->draw();
  }
  // The thread holds a raw State pointer. finish_and_clear joins the thread before the Spinner,
  // and with it its State, can go away.
  state_->ticker = std::thread([s = state_.get()] { s->run(); });
}

Spinner::~Spinner() { finish_and_clear(); }

void Spinner::set_message(std::string message) {
  std::lock_guard lock(state_->mu);
  state_->message = std::move(message);
  // A change that comes sooner than kMinRedraw after the last draw is stored, but shown only at
  // the next tick.
  if (state_->io.err_is_terminal && !state_->done && Clock::now() - state_->last_draw >= kMinRedraw) state_->draw();
}

void Spinner::finish_and_clear() {
  {
    std::lock_guard lock(registry().mu);
    auto& shown = registry().shown;
    // The spinner leaves the registry first, so a hold that ends now cannot redraw it. The done
    // flag then makes a second call, such as the destructor's after an explicit clear, return
    // early.
    shown.erase(std::remove(shown.begin(), shown.end(), state_.get()), shown.end());
  }
  {
    std::lock_guard lock(state_->mu);
    if (state_->done) return;
    state_->done = true;
    if (state_->io.err_is_terminal) state_->erase();
  }
  state_->wake.notify_all();
  if (state_->ticker.joinable()) state_->ticker.join();
}

void Spinner::print_line(std::string_view line) {
  std::lock_guard lock(state_->mu);
  // The spinner steps aside only when both streams are terminals; otherwise the line goes out and
  // the spinner stays where it is.
  const bool shared_row = state_->io.err_is_terminal && state_->io.out_is_terminal && !state_->done;
  if (shared_row) state_->erase();
  state_->io.out(line);
  if (shared_row) state_->draw();
}

SpinnerHold::SpinnerHold() {
  Registry& r = registry();
  // Counted first: a spinner that draws after this point sees the hold and stays off.
  r.holds.fetch_add(1);
  std::lock_guard lock(r.mu);
  for (Spinner::State* s : r.shown) {
    std::lock_guard spinner_lock(s->mu);
    s->erase();
  }
}

SpinnerHold::~SpinnerHold() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // fetch_sub returns the previous count, so only the hold that brings it from 1 to 0 redraws the
  // shown spinners.
  if (r.holds.fetch_sub(1) != 1) return;
  for (Spinner::State* s : r.shown) {
    std::lock_guard spinner_lock(s->mu);
    if (!s->done) s->draw();
  }
}

std::string spinner_line(std::string_view frame, std::string_view message, std::optional<int> columns) {
  std::string line = std::string(frame) + " ";
  // A missing or non-positive width keeps the whole message.
  if (!columns || *columns <= 0) return line + std::string(message);
  // One column stays free: a line that fills the row puts some terminals on the next one.
  const std::size_t room = static_cast<std::size_t>(*columns) - 1;
  std::size_t used = unicode::display_width(line);
  for (std::size_t pos = 0; pos < message.size();) {
    const std::size_t start = pos;
    const char32_t cp = unicode::next_code_point(message, pos);
    used += unicode::display_width(cp);
    // Cuts at the first code point that would pass room. With 20 columns, room is 19; if the frame
    // and blank take 2 of them, 17 columns of message fit.
    if (used > room) break;
    line.append(message.substr(start, pos - start));
  }
  return line;
}

void spinner_start(SpinnerSlot& slot, std::string message, const ConsoleIo& io) {
  // A slot holds at most one spinner, so a second start only changes its message.
  if (slot) {
    slot->set_message(std::move(message));
    return;
  }
  slot = std::make_unique<Spinner>(io, std::move(message));
}

std::string reconnecting_message(std::uint64_t retry_secs, const std::optional<std::string>& error) {
  if (!error) return "Connection lost, reconnecting...";
  return "Reconnecting in " + std::to_string(retry_secs) + "s... (" + style::escape_control(*error) + ")";
}

void spinner_reconnecting(SpinnerSlot& slot, std::uint64_t retry_secs, const std::optional<std::string>& error,
                          const ConsoleIo& io) {
  spinner_start(slot, reconnecting_message(retry_secs, error), io);
}

void spinner_clear(SpinnerSlot& slot) {
  if (!slot) return;
  slot->finish_and_clear();
  // Reset after finishing, so the destructor's own finish_and_clear returns early on done.
  slot.reset();
}

void print_beside(const SpinnerSlot& slot, std::string_view line, const ConsoleIo& io) {
  if (slot) {
    slot->print_line(line);
  } else {
    io.out(line);
  }
}

}  // namespace vardune::cli

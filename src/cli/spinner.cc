#include "cli/spinner.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "base/style.h"
#include "cli/banner.h"
#include "base/unicode.h"
#include "platform/terminal.h"

namespace vardune::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Redrawing more often than this only makes the terminal flicker.
constexpr auto kMinRedraw = std::chrono::milliseconds(50);
constexpr std::string_view kEraseLine = "\r\x1b[2K";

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
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

ConsoleIo process_console_io() {
  return ConsoleIo{
      .out = write_stdout,
      .err = write_stderr,
      .out_is_terminal = platform::is_terminal(platform::StdStream::kOut),
      .err_is_terminal = platform::is_terminal(platform::StdStream::kErr),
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

  // Callers hold `mu`.
  void draw() {
    io.err(std::string(kEraseLine) + style::paint(frames()[frame], {.color = style::Color::kGreen}) + " " + message);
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
      if (wake.wait_for(lock, io.tick, [this] { return done; })) break;
      frame = (frame + 1) % frames().size();
      draw();
    }
  }
};

Spinner::Spinner(const ConsoleIo& io, std::string message) : state_(std::make_shared<State>()) {
  state_->io = io;
  state_->message = std::move(message);
  if (!io.err_is_terminal) return;
  {
    std::lock_guard lock(state_->mu);
    state_->draw();
  }
  state_->ticker = std::thread([s = state_.get()] { s->run(); });
}

Spinner::~Spinner() { finish_and_clear(); }

void Spinner::set_message(std::string message) {
  std::lock_guard lock(state_->mu);
  state_->message = std::move(message);
  if (state_->io.err_is_terminal && !state_->done && Clock::now() - state_->last_draw >= kMinRedraw) state_->draw();
}

void Spinner::finish_and_clear() {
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
  const bool shared_row = state_->io.err_is_terminal && state_->io.out_is_terminal && !state_->done;
  if (shared_row) state_->erase();
  state_->io.out(line);
  if (shared_row) state_->draw();
}

void spinner_start(SpinnerSlot& slot, std::string message, const ConsoleIo& io) {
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

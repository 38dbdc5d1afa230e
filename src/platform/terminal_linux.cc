/*
 * Implements the console functions on POSIX terminals. open_prompt_console and open_console_device
 * both go through console_on, which saves the terminal mode, switches it to raw key-by-key input
 * and wraps the descriptors in a TtyConsole. TtyConsole restores the saved mode when it is
 * destroyed. It decodes bytes into Keys, waiting 30 ms to tell a lone Escape from an escape
 * sequence and holding back one byte between calls. LinuxPseudoTerminal drives such a console from
 * the leader side, and the fatal-signal guard shares the saved mode and the previous handlers
 * through file-scope globals set when arming.
 */
#include <fcntl.h>
#include <langinfo.h>
#include <signal.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/unicode.h"
#include "platform/terminal.h"

namespace vardune::platform {
namespace {

// Takes the error code as an argument, so callers that close a descriptor first capture errno
// before the close.
Error io_error(int code) { return Error(std::string("IO error: ") + std::strerror(code)); }

class TtyConsole final : public Console {
 public:
  // Only in is closed, and only when owns_in is set; out is never closed here, so standard error
  // stays open after a prompt.
  TtyConsole(int in, int out, bool owns_in, termios saved) : in_(in), out_(out), owns_in_(owns_in), saved_(saved) {}
  // TCSAFLUSH discards keys that were typed but not read before the saved mode returns.
  ~TtyConsole() override {
    ::tcsetattr(in_, TCSAFLUSH, &saved_);
    if (owns_in_) ::close(in_);
  }

  Result<Key> read_key() override {
    // Waits with no time limit, so -2 cannot come back here; -1 is the end of input.
    Result<int> first = next_byte(-1);
    if (!first) return std::move(first).error();
    const int b = *first;
    if (b < 0) return Key{Key::kEnd};
    switch (b) {
      // Enter arrives as '\r' because console_on turns ICRNL off; '\n' counts as Enter too.
      case '\r':
      case '\n': return Key{Key::kEnter};
      case 0x7F:
      case 0x08: return Key{Key::kBackspace};
      // Ctrl+C arrives as the byte 0x03 because ISIG is off. Ctrl+D likewise arrives as 0x04 and
      // means the end.
      case 0x03: return Key{Key::kInterrupt};
      case 0x04: return Key{Key::kEnd};
      case 0x1B: return escape();
      default: break;
    }
    // The remaining control bytes have no key of their own.
    if (b < 0x20) return Key{Key::kOther};
    return utf8_char(static_cast<unsigned char>(b));
  }

  Status write(std::string_view text) override {
    while (!text.empty()) {
      // write may take only part of the text. The loop resumes after what was written and repeats
      // a call that a signal interrupted.
      ssize_t n = ::write(out_, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return io_error(errno);
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  // The next byte, -1 at the end of input, or -2 when none came within `timeout_ms` (>= 0).
  Result<int> next_byte(int timeout_ms) {
    // A byte held back by escape() is handed out first, with no wait.
    if (pushed_back_ >= 0) return std::exchange(pushed_back_, -1);
    if (timeout_ms >= 0) {
      pollfd p{in_, POLLIN, 0};
      // A result of 0 means the wait ran out. An error from poll falls through to read.
      int r = ::poll(&p, 1, timeout_ms);
      if (r == 0) return -2;
    }
    for (;;) {
      unsigned char c;
      ssize_t n = ::read(in_, &c, 1);
      if (n == 1) return static_cast<int>(c);
      // read returns 0 at end of file.
      if (n == 0) return -1;
      if (errno == EINTR) continue;
      if (errno == EIO) return -1;  // the terminal went away
      return io_error(errno);
    }
  }

  // An escape sequence (arrows come as ESC [ A or ESC O A), or Escape on its own.
  Result<Key> escape() {
    // The bytes of one sequence normally arrive together, so a second byte that does not come
    // within 30 ms means Escape was pressed alone.
    Result<int> second = next_byte(30);
    if (!second) return std::move(second).error();
    if (*second != '[' && *second != 'O') {
      // Escape alone, and the next key typed quickly after it stays a key of its own.
      if (*second >= 0) pushed_back_ = *second;
      // A timeout or end of input after Escape is not kept, so the next read waits afresh.
      return Key{Key::kEscape};
    }
    Result<int> third = next_byte(30);
    if (!third) return std::move(third).error();
    // Example: for ESC [ 1 ; 5 A, the '1', ';' and '5' are skipped and 'A' reads as Up. A timeout
    // (-2) or the end (-1) stops the skipping and gives kOther.
    int last = *third;
    // Skip parameters of longer sequences (ESC [ 1 ; 5 A) up to the final byte.
    while (last >= 0 && ((last >= '0' && last <= '9') || last == ';')) {
      Result<int> more = next_byte(30);
      if (!more) return std::move(more).error();
      last = *more;
    }
    // Any other final byte, such as the '~' of ESC [ 3 ~, gives kOther.
    switch (last) {
      case 'A': return Key{Key::kUp};
      case 'B': return Key{Key::kDown};
      case 'C': return Key{Key::kRight};
      case 'D': return Key{Key::kLeft};
      default: return Key{Key::kOther};
    }
  }

  Result<Key> utf8_char(unsigned char lead) {
    std::string bytes(1, static_cast<char>(lead));
    // The lead byte gives the count of continuation bytes to read. 0xE2 needs two, as in E2 82 AC;
    // a byte below 0xC0 stands alone.
    const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    for (int i = 0; i < extra; ++i) {
      Result<int> b = next_byte(30);
      if (!b) return std::move(b).error();
      // A missing continuation byte ends the gathering early; the bytes gathered so far are still
      // decoded.
      if (*b < 0) break;
      bytes.push_back(static_cast<char>(*b));
    }
    std::size_t pos = 0;
    // Only the first code point of bytes is used.
    return Key{Key::kChar, unicode::next_code_point(bytes, pos)};
  }

  int in_;
  int out_;
  bool owns_in_;
  // -1 when no byte is held; otherwise a byte from 0 to 255.
  int pushed_back_ = -1;
  termios saved_;
};

// Closes in on every failure when it owns it, so callers never close it themselves.
Result<std::unique_ptr<Console>> console_on(int in, int out, bool owns_in) {
  termios saved{};
  if (::tcgetattr(in, &saved) != 0) {
    const int code = errno;
    if (owns_in) ::close(in);
    // ENOTTY gives the same message as open_prompt_console when standard error is not a terminal.
    return code == ENOTTY ? Error("IO error: not a terminal") : io_error(code);
  }
  termios raw = saved;
  // ICANON off hands over each byte without waiting for Enter, and ECHO off keeps keys off the
  // screen. ISIG off makes Ctrl+C a byte instead of SIGINT. IEXTEN off stops the extended input
  // processing, such as Ctrl+V quoting the next key.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  // IXON off lets Ctrl+S and Ctrl+Q through instead of pausing output; ICRNL off keeps Enter as
  // '\r'.
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
  // read returns as soon as one byte is there, with no timer between bytes. Timed waits go through
  // poll instead.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(in, TCSAFLUSH, &raw) != 0) {
    const int code = errno;
    if (owns_in) ::close(in);
    return io_error(code);
  }
  return std::unique_ptr<Console>(new TtyConsole(in, out, owns_in, saved));
}

class LinuxPseudoTerminal final : public PseudoTerminal {
 public:
  LinuxPseudoTerminal(int leader, int follower, std::string device)
      : leader_(leader), follower_(follower), device_(std::move(device)) {}
  ~LinuxPseudoTerminal() override {
    ::close(follower_);
    ::close(leader_);
  }

  const std::string& device() const override { return device_; }

  Status type(std::string_view keys) override {
    while (!keys.empty()) {
      ssize_t n = ::write(leader_, keys.data(), keys.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return io_error(errno);
      }
      keys.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  std::string read_until(std::string_view needle, std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // pending_ keeps what was read past the needle for the next call. An empty needle matches at
      // 0 and returns nothing.
      if (std::size_t at = pending_.find(needle); at != std::string::npos) {
        std::string seen = pending_.substr(0, at + needle.size());
        pending_.erase(0, at + needle.size());
        return seen;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{leader_, POLLIN, 0};
      // A poll that times out or is interrupted goes back to check the deadline, which ends the
      // loop once it has passed.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(leader_, buf, sizeof buf);
      if (n <= 0) break;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    // On a timeout, end of file or read error, everything collected is returned and pending_ is
    // emptied.
    return std::exchange(pending_, std::string());
  }

  Status resize(int columns, int rows) override {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    // Setting the size on the leader sets what the follower side reports through TIOCGWINSZ.
    if (::ioctl(leader_, TIOCSWINSZ, &size) != 0) return io_error(errno);
    return {};
  }

 private:
  int leader_;
  // Held open so that the leader never reads as hung up between two users of the device.
  int follower_;
  std::string device_;
  std::string pending_;  // drawn but not yet asked for
};

}  // namespace

bool is_terminal(StdStream stream) {
  switch (stream) {
    case StdStream::kIn: return ::isatty(STDIN_FILENO) == 1;
    case StdStream::kOut: return ::isatty(STDOUT_FILENO) == 1;
    case StdStream::kErr: return ::isatty(STDERR_FILENO) == 1;
  }
  // Reached only with a value outside the enum.
  return false;
}

void write_std(StdStream stream, std::string_view text) {
  // stdio holds the stream's lock for the whole of each call: two threads' texts never mix.
  std::FILE* file = stream == StdStream::kErr ? stderr : stdout;
  // The fflush after each call puts the text out at once, even when the stream is fully buffered
  // to a file or a pipe.
  std::fwrite(text.data(), 1, text.size(), file);
  std::fflush(file);
}

std::optional<int> terminal_columns(StdStream stream) {
  const int fd = stream == StdStream::kIn ? STDIN_FILENO : stream == StdStream::kOut ? STDOUT_FILENO : STDERR_FILENO;
  winsize size{};
  // A terminal that does not know its size reports 0 columns, as a fresh pseudo-terminal does;
  // that counts as nothing.
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return static_cast<int>(size.ws_col);
}

// ncurses hears of a resize here through SIGWINCH and reports it as a key.
std::optional<CellSize> console_window_size() { return std::nullopt; }

// A terminal here has colours of its own that the terminal library can leave in place.
std::optional<unsigned> console_text_attributes() { return std::nullopt; }

// The final 1 replaces a value that is already set.
void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

Result<std::unique_ptr<Console>> open_prompt_console() {
  // Checked first because the prompt draws on standard error.
  if (!is_terminal(StdStream::kErr)) return Error("IO error: not a terminal");
  // Keys come from the terminal itself, so that a prompt works with standard input redirected.
  int in = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  // Opening /dev/tty fails when the process has no controlling terminal.
  if (in < 0) return Error("IO error: not a terminal");
  // The console closes the /dev/tty descriptor; standard error stays open.
  return console_on(in, STDERR_FILENO, true);
}

Result<std::unique_ptr<Console>> open_console_device(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return io_error(errno);
  // One descriptor serves for both keys and drawing, and it is closed once.
  return console_on(fd, fd, true);
}

Result<std::unique_ptr<PseudoTerminal>> PseudoTerminal::open() {
  // O_NOCTTY keeps the pseudo-terminal from becoming this process's controlling terminal.
  int leader = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (leader < 0) return io_error(errno);
  // grantpt and unlockpt must both succeed before the follower side can be opened.
  if (::grantpt(leader) != 0 || ::unlockpt(leader) != 0) {
    const int code = errno;
    ::close(leader);
    return io_error(code);
  }
  char name[128];
  if (::ptsname_r(leader, name, sizeof name) != 0) {
    const int code = errno;
    ::close(leader);
    return io_error(code);
  }
  // The follower is opened here and kept open for as long as the object lives.
  int follower = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (follower < 0) {
    const int code = errno;
    ::close(leader);
    return io_error(code);
  }
  return std::unique_ptr<PseudoTerminal>(new LinuxPseudoTerminal(leader, follower, name));
}

namespace {

// g_previous and g_taken are indexed in the same order as this list.
constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTERM, SIGHUP, SIGQUIT};
// Written while arming, before g_armed is set; the handler only reads it.
termios g_saved_mode{};
// exchange(false) lets only the first of the handler and disarming act.
std::atomic<bool> g_armed{false};
struct sigaction g_previous[sizeof kFatalSignals / sizeof kFatalSignals[0]];
// Marks the signals for which arming installed restore_and_reraise; only these are put back when
// disarming.
bool g_taken[sizeof kFatalSignals / sizeof kFatalSignals[0]];

// Async-signal-safe only: tcsetattr and write, then the default action.
void restore_and_reraise(int sig) {
  // Only the first fatal signal restores the terminal. Afterwards SIG_DFL is set and the signal
  // raised again; it stays blocked while its own handler runs and takes its default course once
  // the handler returns.
  if (g_armed.exchange(false)) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
    static constexpr char kLeave[] = "\x1b[0m\x1b[?1049l\x1b[?25h";
    // sizeof counts the terminating NUL, which is not written.
    [[maybe_unused]] auto n = ::write(STDOUT_FILENO, kLeave, sizeof kLeave - 1);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

bool use_utf8_ctype() {
  const auto utf8 = [] {
    // Reads the codeset of the LC_CTYPE just set; both spellings count as UTF-8.
    const char* set = ::nl_langinfo(CODESET);
    return set && (std::strcmp(set, "UTF-8") == 0 || std::strcmp(set, "utf8") == 0);
  };
  // The empty name takes LC_CTYPE from the environment. A failure, or a codeset that is not UTF-8,
  // falls through to C.UTF-8.
  if (std::setlocale(LC_CTYPE, "") && utf8()) return true;
  // If C.UTF-8 is missing too, the answer is false and LC_CTYPE stays as the last successful
  // setlocale left it.
  return std::setlocale(LC_CTYPE, "C.UTF-8") && utf8();
}

void arm_terminal_restore_on_fatal_signal() {
  // With no terminal on standard input, nothing is armed and no handler is installed.
  if (::tcgetattr(STDIN_FILENO, &g_saved_mode) != 0) return;
  // Set before the handlers go in, so a signal that arrives during the loop already restores the
  // terminal.
  g_armed = true;
  struct sigaction action {};
  action.sa_handler = restore_and_reraise;
  // The empty mask blocks no other signal while the handler runs.
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
    // Only signals that would end the process as they stand: one the program already handles
    // (a graceful stop on SIGTERM, say) stays with its handler, which gives the terminal back
    // on its way out.
    ::sigaction(kFatalSignals[i], nullptr, &g_previous[i]);
    // A handler the program set, or SIG_IGN, is left in place.
    g_taken[i] = g_previous[i].sa_handler == SIG_DFL;
    if (g_taken[i]) ::sigaction(kFatalSignals[i], &action, nullptr);
  }
}

void disarm_terminal_restore_on_fatal_signal() {
  // Clearing g_armed first leaves the handler nothing to restore. A second disarm, or one without
  // arming, does nothing.
  if (!g_armed.exchange(false)) return;
  for (std::size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i)
    if (g_taken[i]) ::sigaction(kFatalSignals[i], &g_previous[i], nullptr);
}

}  // namespace vardune::platform

#include "tui/dashboard.h"

#include <ncursesw/curses.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/notify.h"
#include "base/unicode.h"
#include "platform/browser.h"
#include "platform/clipboard.h"
#include "platform/terminal.h"
#include "tui/colours.h"
#include "tui/direct_colour.h"
#include "tui/draw.h"

namespace vardune::tui {

namespace {

constexpr auto kTick = std::chrono::milliseconds(200);
// How often keys are looked at while no event arrives: short enough that a key feels immediate.
constexpr auto kKeyPoll = std::chrono::milliseconds(25);
// A burst of events is drawn in frames at least this far apart, not once per event.
constexpr auto kFrameGap = std::chrono::milliseconds(20);

struct Input {
  enum class Kind { kNone, kKey, kResize };
  Kind kind = Kind::kNone;
  Key key;
};

// One ncurses screen on standard output. Only the dashboard thread touches it; ncurses is not
// thread-safe.
class Screen {
 public:
  static Result<std::unique_ptr<Screen>> open() {
    if (!platform::use_utf8_ctype()) return Error("no UTF-8 locale").context("failed to initialize terminal");
    // Armed first, so that a crash from here on still gives the terminal back.
    platform::arm_terminal_restore_on_fatal_signal();
#ifdef _WIN32
    // The console itself, whatever TERM says: Git Bash, MSYS and many SSH sessions set
    // TERM=xterm, and the Windows build carries no terminal database to look that up in.
    const std::optional<std::string> type = "#win32con";
#else
    // A terminal that says through COLORTERM that it takes 24-bit colour gets the dashboard's
    // own colours, not their nearest in the 256-colour palette.
    const std::optional<std::string> type = direct_colour_terminal();
#endif
    SCREEN* screen = newterm(type ? type->c_str() : nullptr, stdout, stdin);
    if (!screen) {
      platform::disarm_terminal_restore_on_fatal_signal();
      const auto term = platform::env("TERM");
      return Error("the terminal type \"" + term.value_or("") + "\" is unknown").context("failed to initialize terminal");
    }
    auto s = std::unique_ptr<Screen>(new Screen(screen));
    raw();  // Ctrl+C and Ctrl+Z arrive as keys
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    set_escdelay(25);
    s->cursor_hidden_ = curs_set(0) != ERR;
    if (has_colors() && start_color() == OK) {
#ifdef _WIN32
      // Eight colours as the library counts them, and the bright forms through attributes.
      s->colours_.depth = ColourDepth::kConsole16;
      if (const auto attributes = platform::console_text_attributes())
        s->colours_.console_bg = console_colour(*attributes >> 4);
#else
      use_default_colors();
      s->colours_.depth = colour_depth(COLORS);
#endif
    }
    return s;
  }

  ~Screen() {
    const bool cursor_shown = !cursor_hidden_ || curs_set(1) != ERR;
    if (endwin() == ERR) std::fputs("Failed to restore terminal: the terminal refused its saved mode\n", stderr);
    if (!cursor_shown) std::fputs("Failed to show the cursor: the terminal refused\n", stderr);
    delscreen(screen_);
    platform::disarm_terminal_restore_on_fatal_signal();
  }

  int width() const { return COLS; }
  int height() const { return LINES; }

  Input next_input() {
    wint_t ch = 0;
    const int kind = wget_wch(stdscr, &ch);
    if (kind == ERR) return {};
    Input in{Input::Kind::kKey, {}};
    Key& key = in.key;
    if (kind == KEY_CODE_YES) {
      switch (ch) {
        case KEY_UP: key.kind = Key::Kind::kUp; break;
        case KEY_DOWN: key.kind = Key::Kind::kDown; break;
        case KEY_PPAGE: key.kind = Key::Kind::kPageUp; break;
        case KEY_NPAGE: key.kind = Key::Kind::kPageDown; break;
        case KEY_HOME: key.kind = Key::Kind::kHome; break;
        case KEY_RESIZE: return {Input::Kind::kResize, {}};
        default: key.kind = Key::Kind::kOther; break;
      }
      return in;
    }
    in.key = key_for_char(static_cast<char32_t>(ch));
    return in;
  }

  // Forgets what ncurses believes is on the screen, so that the next frame repaints every cell
  // (after a resize the terminal may have rewrapped or cleared what was there).
  void repaint_all() { clearok(curscr, TRUE); }

  // The Windows console's terminal library never reports a resize and goes on drawing at the
  // size it started with, which the console then wraps: the window's own size is compared with
  // the screen's instead, and a difference is taken as a resize to it.
  bool window_resized() {
    const std::optional<platform::CellSize> size = platform::console_window_size();
    if (!size || (size->columns == COLS && size->rows == LINES)) return false;
    return resize_term(size->rows, size->columns) == OK;
  }

  vardune::Status render(const Buffer& buf) {
    const int h = std::min(buf.height(), LINES);
    const int w = std::min(buf.width(), COLS);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const Cell& cell = buf.at(x, y);
        if (cell.symbol.empty()) continue;  // covered by a wide character on its left
        const std::wstring wide = cell_characters(cell.symbol, CCHARW_MAX);
        cchar_t cc;
        const Ink ink = ink_for(cell.style, colours_);
        int pair = pair_for(ink.fg, ink.bg);
        attr_t attributes = A_NORMAL;
        if (ink.bold) attributes |= A_BOLD;
        if (ink.dim) attributes |= A_DIM;
        if (ink.reverse) attributes |= A_REVERSE;
        setcchar(&cc, wide.c_str(), attributes, 0, &pair);
        // The bottom-right cell reports ERR (the cursor cannot move past it) but is drawn.
        mvadd_wch(y, x, &cc);
      }
    }
    if (refresh() == ERR) return Error("Could not draw the dashboard");
    return {};
  }

 private:
  explicit Screen(SCREEN* s) : screen_(s) {}

  // Pairs are made on first use and never changed; no colour is ever redefined, so the user's
  // palette stays as it was.
  int pair_for(int fg, int bg) {
    if (fg == -1 && bg == -1) return 0;
    const auto key = std::pair(fg, bg);
    if (auto it = pairs_.find(key); it != pairs_.end()) return it->second;
    const int pair = static_cast<int>(pairs_.size()) + 1;
    if (pair >= COLOR_PAIRS || init_extended_pair(pair, fg, bg) == ERR) return 0;
    pairs_.emplace(key, pair);
    return pair;
  }

  SCREEN* screen_;
  bool cursor_hidden_ = false;
  TerminalColours colours_;
  std::map<std::pair<int, int>, int> pairs_;
};

using Outcome = Result<std::optional<std::string>>;

Outcome dashboard_loop(App& app, Receiver<tunnel::TunnelEvent>& events) {
  auto opened = Screen::open();
  if (!opened) return std::move(opened).error();
  std::unique_ptr<Screen> screen = std::move(*opened);

  auto next_tick = Clock::now();  // the first frame is drawn at once
  auto last_frame = next_tick - kFrameGap;
  bool dirty = false;
  std::optional<tunnel::TunnelEvent> pending;
  Buffer frame(0, 0);
  Buffer shown(0, 0);  // what the terminal holds now
  for (;;) {
    if (pending) {
      handle_event(app, *pending);
      pending.reset();
      dirty = true;
    }
    while (auto event = events.try_recv()) {
      handle_event(app, *event);
      dirty = true;
    }
    if (events.ended()) break;
    bool resized = screen->window_resized();
    for (Input in = screen->next_input(); in.kind != Input::Kind::kNone; in = screen->next_input()) {
      if (in.kind == Input::Kind::kResize) {
        resized = true;
        continue;
      }
      handle_key(app, in.key);
      dirty = true;
    }
    // A resize repaints the whole screen at the new size, at once.
    if (resized) {
      screen->repaint_all();
      shown.reset(0, 0);
      dirty = true;
    }
    auto now = Clock::now();
    // Ticks missed while the loop was busy are counted one by one.
    while (now >= next_tick) {
      ++app.tick;
      next_tick += kTick;
      dirty = true;
    }
    if (dirty && now - last_frame >= kFrameGap) {
      frame.reset(screen->width(), screen->height());
      draw(frame, app, now);
      // An idle tick mostly draws what is already there; then the terminal library is spared
      // its pass over every cell.
      if (frame != shown) {
        if (vardune::Status drawn = screen->render(frame); !drawn) return std::move(drawn).error();
        std::swap(frame, shown);
      }
      last_frame = now;
      dirty = false;
    }
    auto wake = std::min(next_tick, now + kKeyPoll);
    if (dirty) wake = std::min(wake, last_frame + kFrameGap);
    pending = events.recv_blocking_until(wake);
  }
  return app.ended_reason;
}

// What the dashboard thread hands back to the awaiting coroutine.
struct Handover {
  std::mutex mu;
  Outcome result = std::optional<std::string>();
  Notify done;
};

}  // namespace

std::wstring cell_characters(std::string_view symbol, std::size_t max) {
  std::wstring out;
  for (std::size_t pos = 0; pos < symbol.size() && out.size() < max;) {
    char32_t cp = unicode::next_code_point(symbol, pos);
    if constexpr (sizeof(wchar_t) < 4) {
      if (cp > 0xFFFF) cp = 0xFFFD;
    }
    out.push_back(static_cast<wchar_t>(cp));
  }
  return out;
}

Key key_for_char(char32_t ch) {
  if (ch == 27) return Key{Key::Kind::kEscape};
  // In raw mode a Control chord arrives as its control code; match it as its letter.
  if (ch >= 1 && ch <= 26 && ch != '\t' && ch != '\r' && ch != '\n') return Key{Key::Kind::kChar, U'a' + (ch - 1), true};
  return Key{Key::Kind::kChar, ch};
}

boost::asio::awaitable<Result<std::optional<std::string>>> run_dashboard(
    std::string server, std::string account, std::string target, std::optional<std::string> shaping, bool is_tcp,
    Receiver<tunnel::TunnelEvent> events, signals::StopSender stop) {
  auto handover = std::make_shared<Handover>();
  auto stop_handle = std::make_shared<signals::StopSender>(std::move(stop));
  Effects fx;
  fx.copy = [](std::string_view text) { return platform::set_clipboard(text); };
  fx.open = [](std::string_view url) { return platform::open_browser(url); };
  fx.stop = [stop_handle] { stop_handle->set(); };
  auto app = std::make_shared<App>(std::move(server), std::move(account), std::move(target), std::move(shaping),
                                   is_tcp, std::move(fx));
  auto rx = std::make_shared<Receiver<tunnel::TunnelEvent>>(std::move(events));
  // Read before the thread starts, so a thread that finishes at once is not missed.
  const auto seen = handover->done.epoch();
  try {
    // Detached: the terminal loop blocks in waits of its own, which a runtime worker must never
    // do. It holds everything it uses, so it outlives this coroutine safely if that is aborted.
    std::thread([handover, app, rx, stop_handle] {
      Outcome result = dashboard_loop(*app, *rx);
      // Whatever ended the loop, the session must not wait on this writer or fill this channel.
      stop_handle->reset();
      rx->close();
      {
        std::lock_guard lock(handover->mu);
        handover->result = std::move(result);
      }
      handover->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    co_return Error(e.what()).context("failed to initialize terminal");
  }
  if (!co_await handover->done.wait(seen)) co_return Error("cancelled");
  std::lock_guard lock(handover->mu);
  co_return std::move(handover->result);
}

}  // namespace vardune::tui

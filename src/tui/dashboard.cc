#include "tui/dashboard.h"

#include <ncursesw/curses.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/notify.h"
#include "platform/browser.h"
#include "platform/clipboard.h"
#include "platform/terminal.h"
#include "tui/draw.h"

namespace vardune::tui {

namespace {

constexpr auto kTick = std::chrono::milliseconds(200);
// How often keys are looked at between events; short enough that a key feels immediate.
constexpr auto kKeyPoll = std::chrono::milliseconds(25);

// The nearest of the 256-colour palette's 6x6x6 cube and grey ramp.
int nearest_256(const Color& c) {
  const auto level = [](int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
  const int r = level(c.r), g = level(c.g), b = level(c.b);
  static constexpr int kSteps[] = {0, 95, 135, 175, 215, 255};
  const auto sq = [](int a) { return a * a; };
  const int cube = 16 + 36 * r + 6 * g + b;
  const int cube_dist = sq(kSteps[r] - c.r) + sq(kSteps[g] - c.g) + sq(kSteps[b] - c.b);
  const int avg = (c.r + c.g + c.b) / 3;
  const int grey = avg > 238 ? 23 : avg < 3 ? 0 : (avg - 3) / 10;
  const int gv = 8 + 10 * grey;
  const int grey_dist = sq(gv - c.r) + sq(gv - c.g) + sq(gv - c.b);
  return grey_dist < cube_dist ? 232 + grey : cube;
}

// One ncurses screen on standard output. Only the dashboard thread touches it.
class Screen {
 public:
  static Result<std::unique_ptr<Screen>> open() {
    if (!platform::use_utf8_ctype()) return Error("failed to initialize terminal: no UTF-8 locale");
    platform::arm_terminal_restore_on_fatal_signal();
    SCREEN* screen = newterm(nullptr, stdout, stdin);
    if (!screen) {
      platform::disarm_terminal_restore_on_fatal_signal();
      return Error("failed to initialize terminal");
    }
    auto s = std::unique_ptr<Screen>(new Screen(screen));
    raw();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    set_escdelay(25);
    curs_set(0);
    if (has_colors()) {
      start_color();
      use_default_colors();
      s->direct_ = COLORS >= (1 << 24);
      s->colors_ = COLORS;
    }
    return s;
  }

  ~Screen() {
    curs_set(1);
    if (endwin() == ERR) std::fputs("Failed to restore terminal: endwin failed\n", stderr);
    delscreen(screen_);
    platform::disarm_terminal_restore_on_fatal_signal();
  }

  int width() const { return COLS; }
  int height() const { return LINES; }

  std::optional<Key> next_key() {
    wint_t ch = 0;
    const int kind = wget_wch(stdscr, &ch);
    if (kind == ERR) return std::nullopt;
    Key key;
    if (kind == KEY_CODE_YES) {
      switch (ch) {
        case KEY_UP: key.kind = Key::Kind::kUp; break;
        case KEY_DOWN: key.kind = Key::Kind::kDown; break;
        case KEY_PPAGE: key.kind = Key::Kind::kPageUp; break;
        case KEY_NPAGE: key.kind = Key::Kind::kPageDown; break;
        case KEY_HOME: key.kind = Key::Kind::kHome; break;
        case KEY_RESIZE: return Key{Key::Kind::kOther, 0xFFFF};  // not a key: no redraw
        default: key.kind = Key::Kind::kOther; break;
      }
      return key;
    }
    if (ch == 27) return Key{Key::Kind::kEscape};
    key.kind = Key::Kind::kChar;
    // In raw mode a Control chord arrives as its control code; match it as the letter.
    if (ch >= 1 && ch <= 26 && ch != '\t' && ch != '\r' && ch != '\n') {
      key.ch = U'a' + (ch - 1);
      key.ctrl = true;
    } else {
      key.ch = static_cast<char32_t>(ch);
    }
    return key;
  }

  Status render(const Buffer& buf) {
    const int h = std::min(buf.height(), LINES);
    const int w = std::min(buf.width(), COLS);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const Cell& cell = buf.at(x, y);
        if (cell.symbol.empty()) continue;  // covered by a wide character
        wchar_t wide[8] = {};
        if (std::mbstowcs(wide, cell.symbol.c_str(), 7) == static_cast<std::size_t>(-1)) wide[0] = L'?';
        cchar_t cc;
        int pair = pair_for(cell.style);
        setcchar(&cc, wide, cell.style.bold ? A_BOLD : A_NORMAL, 0, &pair);
        mvadd_wch(y, x, &cc);
      }
    if (refresh() == ERR) return Error("Could not draw the dashboard");
    return {};
  }

 private:
  explicit Screen(SCREEN* s) : screen_(s) {}

  int color_number(const Color& c) const {
    switch (c.kind) {
      case Color::Kind::kDefault: return -1;
      case Color::Kind::kWhite: return COLOR_WHITE;
      case Color::Kind::kRgb:
        if (direct_) return (c.r << 16) | (c.g << 8) | c.b;
        return colors_ >= 256 ? nearest_256(c) : -1;
    }
    return -1;
  }

  // Pairs are made on first use and never changed, so the user's palette stays untouched.
  int pair_for(const Style& style) {
    if (colors_ == 0) return 0;
    const int fg = color_number(style.fg), bg = color_number(style.bg);
    if (fg == -1 && bg == -1) return 0;
    const auto key = std::pair(fg, bg);
    if (auto it = pairs_.find(key); it != pairs_.end()) return it->second;
    const int pair = static_cast<int>(pairs_.size()) + 1;
    if (pair >= COLOR_PAIRS || init_extended_pair(pair, fg, bg) == ERR) return 0;
    pairs_.emplace(key, pair);
    return pair;
  }

  SCREEN* screen_;
  bool direct_ = false;
  int colors_ = 0;
  std::map<std::pair<int, int>, int> pairs_;
};

struct Outcome {
  std::mutex mu;
  bool done = false;
  Result<std::optional<std::string>> result = std::optional<std::string>();
  Notify finished;
};

Result<std::optional<std::string>> dashboard_loop(App& app, Receiver<tunnel::TunnelEvent>& events) {
  auto screen = Screen::open();
  if (!screen) return std::move(screen).error();
  Screen& s = **screen;
  auto next_tick = Clock::now();  // the first frame is drawn at once
  Status drawn;
  for (;;) {
    bool redraw = false;
    while (auto key = s.next_key()) {
      if (key->kind == Key::Kind::kOther && key->ch == 0xFFFF) continue;
      handle_key(app, *key);
      redraw = true;
    }
    bool ended = false;
    while (auto event = events.try_recv()) {
      handle_event(app, *event);
      redraw = true;
    }
    if (events.ended()) ended = true;
    const auto now = Clock::now();
    if (now >= next_tick) {
      ++app.tick;
      next_tick += kTick;
      if (next_tick < now) next_tick = now + kTick;
      redraw = true;
    }
    if (redraw) {
      Buffer buf(s.width(), s.height());
      draw(buf, app, Clock::now());
      if (Status st = s.render(buf); !st) return std::move(st).error();
    }
    if (ended) break;
    const auto wake = std::min(next_tick, Clock::now() + kKeyPoll);
    if (auto event = events.recv_blocking_until(wake)) {
      handle_event(app, *event);
      Buffer buf(s.width(), s.height());
      draw(buf, app, Clock::now());
      if (Status st = s.render(buf); !st) return std::move(st).error();
    }
  }
  screen->reset();
  return app.ended_reason;
}

}  // namespace

boost::asio::awaitable<Result<std::optional<std::string>>> run_dashboard(
    std::string server, std::string account, std::string target, std::optional<std::string> shaping, bool is_tcp,
    Receiver<tunnel::TunnelEvent> events, session::StopSender stop) {
  auto outcome = std::make_shared<Outcome>();
  auto stop_handle = std::make_shared<session::StopSender>(std::move(stop));
  Effects fx;
  fx.copy = [](std::string_view text) { return static_cast<bool>(platform::set_clipboard(text)); };
  fx.open = [](std::string_view url) { (void)platform::open_browser(url); };
  fx.stop = [stop_handle] { stop_handle->set(); };
  auto app = std::make_shared<App>(std::move(server), std::move(account), std::move(target), std::move(shaping),
                                   is_tcp, std::move(fx));
  auto rx = std::make_shared<Receiver<tunnel::TunnelEvent>>(std::move(events));
  const auto seen = outcome->finished.epoch();
  std::thread([outcome, app, rx, stop_handle] {
    auto result = dashboard_loop(*app, *rx);
    stop_handle->reset();
    rx->close();
    {
      std::lock_guard lock(outcome->mu);
      outcome->result = std::move(result);
      outcome->done = true;
    }
    outcome->finished.notify_all();
  }).detach();
  co_await outcome->finished.wait(seen);
  std::lock_guard lock(outcome->mu);
  co_return std::move(outcome->result);
}

}  // namespace vardune::tui

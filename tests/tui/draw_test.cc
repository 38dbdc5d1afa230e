/*
 * Tests that draw the dashboard into an in-memory Buffer and read the frame back as row text or
 * cell styles. Each test builds an App with Effects that pin the monotonic clock, the wall clock
 * or the clipboard, then changes it through handle_event, handle_key or its fields directly. It
 * then calls draw with an explicit time point and inspects the Buffer. The helpers screen_text,
 * online and connection only shape the inputs and outputs; the App's state is shared between the
 * setup, draw and the assertions.
 */
#include "tui/draw.h"

#include "base/unicode.h"
#include "format/format.h"
#include "tui/request_event.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <vector>

namespace vardune::tui {
namespace {

// Joins every row, trailing blanks included, with a newline, so one find can search the whole
// frame and a failure can print the screen as drawn.
std::string screen_text(const Buffer& buf) {
  std::string out;
  for (int y = 0; y < buf.height(); ++y) out += buf.row_text(y) + "\n";
  return out;
}

// With no event handled, the frame shows the state the App starts in: connecting, an empty table
// and a p50 of 0ms because there are no samples yet.
TEST(TuiDrawTest, FirstFrameBeforeRegistration) {
  const auto now = Clock::now();
  Effects fx;
  fx.now = [now] { return now; };
  App app("https://relay.test", "ann", "http://localhost:3000", std::nullopt, false, fx);
  Buffer buf(120, 40);
  draw(buf, app, now);
  const std::string text = screen_text(buf);
  EXPECT_NE(buf.row_text(0).find("⠋ connecting"), std::string::npos) << text;
  EXPECT_NE(text.find("Local      http://localhost:3000"), std::string::npos) << text;
  EXPECT_NE(text.find("Waiting for the first request"), std::string::npos) << text;
  EXPECT_NE(text.find("p50     0ms"), std::string::npos) << text;
  // Row 39 is the last row of the 40-row buffer, so this checks that the footer sits on the bottom
  // line.
  EXPECT_NE(buf.row_text(39).find("q quit  ·  ↑↓ select  ·  c copy url  ·  o open in browser  ·  d dashboard"),
            std::string::npos)
      << text;
}


// Moves the info into an Online event; the cases pass copies, so the same TunnelInfo can serve
// more than one case.
tunnel::TunnelEvent online(tunnel::TunnelInfo info) { return tunnel::TunnelEvent::Online{std::move(info)}; }

using testing::request_event;

// Both the opening and the close use key k1. An open log carries zero counters and no reason; a
// closed one carries 1500 bytes in, 20 out, a duration of 2500 and a reason. These appear in the
// frame as 1.5 kB, 20 B and "closed by peer".
tunnel::TunnelEvent connection(bool open) {
  tunnel::ConnectionLog log;
  log.key = "k1";
  log.open = open;
  log.protocol = "tcp";
  log.ip = "198.51.100.9";
  log.bytes_in = open ? 0 : 1500;
  log.bytes_out = open ? 0 : 20;
  log.duration = open ? 0 : 2500;
  if (!open) log.reason = "closed by peer";
  return tunnel::TunnelEvent::Connection{log};
}

// What one frame shows for a given state: lines that must be on screen and texts that must not.
TEST(TuiDrawTest, FramesShowWhatTheStateHolds) {
  using Setup = std::function<void(App&, Clock::time_point&)>;
  // tcp goes to the App constructor and selects the TCP layout. setup may change the App and also
  // advance the time point the frame is drawn at. shown and hidden are matched against the trimmed
  // text.
  struct Case {
    const char* why;
    bool tcp;
    Setup setup;
    std::vector<std::string> shown;  // each must appear somewhere
    std::vector<std::string> hidden;
  };
  // Three kinds of tunnel. public_info has a URL, a custom URL and persistence; share_info has
  // only a share code, so the share line is built from the server URL plus
  // /@vardune/connect/code-1. urls_only has custom URLs but no public URL.
  tunnel::TunnelInfo public_info;
  public_info.id = "t1";
  public_info.url = "https://t1.relay.test";
  public_info.custom_urls = {"https://shop.example"};
  public_info.persistent = true;
  tunnel::TunnelInfo share_info;
  share_info.id = "s1";
  share_info.share_code = "code-1";
  tunnel::TunnelInfo urls_only;
  urls_only.id = "u1";
  urls_only.custom_urls = {"https://orphan.example"};

  const Case cases[] = {
      {"a public URL, its custom URLs and the persistent name", false,
       [&](App& a, auto&) { handle_event(a, online(public_info)); },
       {"Public     https://t1.relay.test", "           https://shop.example", "Name       t1  persistent"},
       {"connecting"}},
      {"a share without a connect URL builds the link from the server", true,
       [&](App& a, auto&) { handle_event(a, online(share_info)); },
       {"Share      vardune connect https://relay.test/@vardune/connect/code-1"},
       {"Public"}},
      {"custom URLs alone show neither a Public row nor the URLs", false,
       [&](App& a, auto&) { handle_event(a, online(urls_only)); }, {"Name       u1"},
       {"Public", "orphan.example", "Share"}},
      {"a reconnect without an error shows no wait", false,
       [](App& a, auto&) { handle_event(a, tunnel::TunnelEvent::Reconnecting{std::nullopt, 1}); },
       {"⠋ reconnecting\n"}, {"reconnecting in"}},
      {"a reconnect after a failure shows the wait and the error", false,
       [](App& a, auto&) {
         // Tick 13 draws the spinner frame ⠸, where a fresh App at tick 0 draws ⠋. The error's ESC
         // byte is shown as the four visible characters \x1b rather than sent to the terminal.
         a.tick = 13;
         handle_event(a, tunnel::TunnelEvent::Reconnecting{std::string("refused\x1b"), 4});
       },
       {"⠸ reconnecting in 4s · refused\\x1b"}, {}},
      {"a toast hides the status while it is young", false,
       [](App& a, Clock::time_point& now) {
         handle_event(a, tunnel::TunnelEvent::Access{"only me"});
         // At 2999 ms after the Access event the toast still covers the status; the next case
         // shows that at exactly 3 s it is gone, so the boundary lies between the two.
         now += std::chrono::milliseconds(2999);
       },
       {"Access rules updated", "Access     only me"}, {"connecting"}},
      {"an old toast gives the status back", false,
       [](App& a, Clock::time_point& now) {
         handle_event(a, tunnel::TunnelEvent::Access{"only me"});
         now += std::chrono::seconds(3);
       },
       {"⠋ connecting"}, {"Access rules updated"}},
      {"an update notice follows the version", false,
       [](App& a, auto&) { handle_event(a, tunnel::TunnelEvent::UpdateAvailable{"9.9.9"}); },
       {"  ↑ v9.9.9 available · vardune update"}, {}},
      {"a release tag's own v is not doubled", false,
       [](App& a, auto&) { handle_event(a, tunnel::TunnelEvent::UpdateAvailable{"v0.3.6"}); },
       {"  ↑ v0.3.6 available · vardune update"}, {"vv0.3.6"}},
      {"requests fill the HTTP statistics", false,
       [](App& a, auto&) {
         // Two requests, one of them a 404, give total 2, errors 1 and per min 2.0. The 7ms and
         // the IP come from request_event's fixed fields.
         handle_event(a, request_event(200));
         handle_event(a, request_event(404, "/missing"));
       },
       {"total   2", "errors  1", "per min 2.0", "GET     404     /missing", "7ms      198.51.100.7"},
       {"Waiting for the first request"}},
      {"a close whose opening was not seen counts no open connection below zero", true,
       [](App& a, auto&) { handle_event(a, connection(false)); },
       {"open    0", "in      1.5 kB", "out     20 B", "1.5 kB / 20 B", "closed by peer"},
       {"Waiting for the first connection", "open    -1"}},
      {"an open connection shows its state and no totals yet", true,
       [](App& a, auto&) { handle_event(a, connection(true)); }, {"open    1", "open  "}, {"0 B / 0 B"}},
      {"the TCP footer has no browser key", true, [](App&, auto&) {},
       {"q quit  ·  ↑↓ select  ·  c copy share command  ·  d dashboard", "Waiting for the first connection",
        "connections per second"},
       {"open in browser"}},
  };
  // Each case gets a fresh clock and App. fx.now reads the loop's now by reference, so a setup
  // that advances now also moves the clock the App sees.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Clock::time_point now = Clock::now();
    Effects fx;
    fx.now = [&now] { return now; };
    fx.copy = [](std::string_view) { return vardune::Status(Error("no clipboard")); };
    App app("https://relay.test", "ann", "127.0.0.1:3000", std::nullopt, c.tcp, fx);
    c.setup(app, now);
    Buffer buf(120, 30);
    draw(buf, app, now);
    // The untrimmed text is what failures print; the trimmed copy is what gets matched.
    std::string text = screen_text(buf);
    // Trailing blanks of a row do not matter, except as the end of the header's right text.
    std::string trimmed;
    for (int y = 0; y < buf.height(); ++y) {
      std::string row = buf.row_text(y);
      // On an all-blank row find_last_not_of returns npos, npos + 1 wraps to 0, and the row
      // becomes empty. Trimming lets a pattern such as "⠋ reconnecting\n" prove that nothing
      // follows on its row.
      trimmed += row.substr(0, row.find_last_not_of(' ') + 1) + "\n";
    }
    for (const auto& want : c.shown) EXPECT_NE(trimmed.find(want), std::string::npos) << want << "\n" << text;
    for (const auto& not_want : c.hidden) EXPECT_EQ(trimmed.find(not_want), std::string::npos) << not_want << "\n" << text;
  }
}

// Rows of the top panels as the layout rule gives them, read from where the borders stand.
TEST(TuiDrawTest, PanelsStandBesideOrAboveEachOther) {
  struct Case {
    const char* why;
    int width;
    bool beside;
  } cases[] = {
      {"99 columns always stack", 99, false},
      {"100 columns hold a short tunnel panel beside the activity", 100, true},
      {"a very wide screen still puts them side by side", 2000, true},
  };
  // Row 2 is where the upper borders of the top panels stand in a 40-row frame, whatever the
  // width.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Effects fx;
    App app("https://relay.test", "ann", "127.0.0.1:3000", std::nullopt, false, fx);
    Buffer buf(c.width, 40);
    draw(buf, app, Clock::now());
    const std::string band = buf.row_text(2);
    EXPECT_TRUE(band.starts_with(" ╭ Tunnel ")) << band;
    EXPECT_EQ(band.find("╭ Activity ") != std::string::npos, c.beside) << band;
    if (c.beside) {
      // Two lines (Local, Account) in a band of eight rows; the table starts below it.
      EXPECT_TRUE(buf.row_text(9).starts_with(" ╰")) << buf.row_text(9);
      // Side by side, the band fills rows 2 to 9 with its bottom border on row 9, so Requests
      // starts on row 10.
      EXPECT_TRUE(buf.row_text(10).starts_with(" ╭ Requests ")) << buf.row_text(10);
    } else {
      // The tunnel panel is n + 2 = 4 rows, the activity panel 8.
      EXPECT_TRUE(buf.row_text(6).starts_with(" ╭ Activity ")) << buf.row_text(6);
      // Stacked, the tunnel panel takes rows 2 to 5 and the activity panel rows 6 to 13, so
      // Requests starts on row 14.
      EXPECT_TRUE(buf.row_text(14).starts_with(" ╭ Requests ")) << buf.row_text(14);
    }
  }
}

// On a narrow terminal the activity numbers are all there, each whole after its label: the
// stats take fewer, wider columns rather than lose their values past a column's edge.
TEST(TuiDrawTest, ActivityNumbersStayWholeOnNarrowTerminals) {
  for (const bool tcp : {false, true}) {
    const auto now = Clock::now();
    Effects fx;
    fx.now = [now] { return now; };
    App app("https://relay.test", "ann", "127.0.0.1:3000", std::nullopt, tcp, fx);
    // The counters are set directly instead of through events, so the values are large enough to
    // be cut off on a narrow screen.
    app.total = 123456;
    app.errors = 7890;
    app.open = 42;
    app.bytes_in = 5'300'000;
    app.bytes_out = 987'654'321;
    // 120 samples at the drawing time, each of 1234 ms, give 120.0 per minute and per five
    // minutes, and 1234ms for p50 and p90.
    for (int i = 0; i < 120; ++i) app.samples.push_back(Sample{now, 1234});
    // The byte values go through format_bytes, so the expected text follows the dashboard's own
    // formatting.
    const std::vector<std::pair<std::string, std::string>> stats =
        tcp ? std::vector<std::pair<std::string, std::string>>{{"open", "42"},
                                                               {"total", "123456"},
                                                               {"in", format::format_bytes(app.bytes_in)},
                                                               {"out", format::format_bytes(app.bytes_out)},
                                                               {"per min", "120.0"},
                                                               {"p50", "1234ms"}}
            : std::vector<std::pair<std::string, std::string>>{{"total", "123456"}, {"errors", "7890"},
                                                               {"per min", "120.0"}, {"per 5m", "120.0"},
                                                               {"p50", "1234ms"},    {"p90", "1234ms"}};
    // The widths span both sides of the 100-column point where the panels stop stacking, down to
    // 30 columns.
    for (const int width : {30, 34, 40, 60, 99, 120}) {
      SCOPED_TRACE((tcp ? "tcp, " : "http, ") + std::to_string(width) + " columns");
      Buffer buf(width, 40);
      draw(buf, app, now);
      const std::string text = screen_text(buf);
      for (const auto& [label, value] : stats) {
        bool found = false;
        for (int y = 0; y < buf.height() && !found; ++y) {
          const std::string row = buf.row_text(y);
          // Every occurrence of the label and a space is tried. The value must be the first
          // non-blank text after the label and must be followed by a space or the end of the row,
          // so a truncated 12345 or a run-on 1234567 fails where 123456 is expected.
          for (auto at = row.find(label + " "); at != std::string::npos && !found; at = row.find(label + " ", at + 1)) {
            const auto v = row.find_first_not_of(' ', at + label.size());
            found = v != std::string::npos && row.compare(v, value.size(), value) == 0 &&
                    (v + value.size() == row.size() || row[v + value.size()] == ' ');
          }
        }
        // Whole, and apart from what follows it.
        EXPECT_TRUE(found) << label << " " << value << "\n" << text;
      }
      // Stacked, the chart is as wide as the screen less its margins, borders and padding; its
      // caption, where there is room for the chart, keeps the span it covers.
      if (width < 100 && text.find("last ") != std::string::npos) {
        // For example, at 60 columns the caption must read "last 54s ", six columns fewer than the
        // screen. The check runs only when a caption is drawn at all.
        EXPECT_NE(text.find("last " + std::to_string(width - 6) + "s "), std::string::npos) << text;
      }
    }
  }
}

// The status cell's colour says which class of answer it was.
TEST(TuiDrawTest, StatusColoursByClass) {
  // 101 expects the same red as 500, so an informational status shares the 5xx colour.
  struct Case {
    std::uint16_t status;
    Color color;
  } cases[] = {
      {204, rgb(52, 211, 153)}, {301, rgb(45, 212, 191)}, {404, rgb(251, 191, 36)},
      {500, rgb(248, 113, 113)}, {101, rgb(248, 113, 113)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Effects fx;
    fx.copy = [](std::string_view) { return vardune::Status(Error("no clipboard")); };
    App app("https://relay.test", "ann", "127.0.0.1:3000", std::nullopt, false, fx);
    handle_event(app, request_event(c.status));
    Buffer buf(120, 30);
    draw(buf, app, Clock::now());
    int row = -1;
    for (int y = 0; y < buf.height() && row < 0; ++y)
      if (buf.row_text(y).find(" GET ") != std::string::npos) row = y;
    ASSERT_GE(row, 0);
    // find gives a byte offset; display_width turns the prefix into columns, so the cell looked up
    // stays right if multi-byte characters come before the status.
    const int x = static_cast<int>(unicode::display_width(buf.row_text(row).substr(0, buf.row_text(row).find(std::to_string(c.status)))));
    EXPECT_EQ(buf.at(x, row).style.fg, c.color) << buf.row_text(row);
    EXPECT_TRUE(buf.at(x, row).style.bold);
  }
}


// Row times are the local clock's, also across a minute's edge (the hour and minute are kept per
// minute, the seconds added).
TEST(TuiDrawTest, RowTimesAreLocalTimes) {
  // Each request is stamped with the wall time current when handle_event runs, so wall is set
  // before every event.
  WallTime wall = 0;
  Effects fx;
  fx.copy = [](std::string_view) { return vardune::Status(Error("no clipboard")); };
  fx.wall_now = [&wall] { return wall; };
  App app("https://relay.test", "ann", "127.0.0.1:3000", std::nullopt, false, fx);
  // 1'700'000'040 is a whole minute: 039 is the last second before it and 099 the last second of
  // it. 1'700'003'600 is an hour later, and 59 lies just after the epoch.
  const WallTime times[] = {1'700'000'039, 1'700'000'040, 1'700'000'099, 1'700'003'600, 59};
  for (const WallTime t : times) {
    wall = t;
    handle_event(app, request_event(200, "/at" + std::to_string(t)));
  }
  Buffer buf(120, 40);
  draw(buf, app, Clock::now());
  const std::string text = screen_text(buf);
  for (const WallTime t : times) {
    char want[16] = "";
    // The expected time comes from localtime, so the check holds in any time zone. The trailing
    // space after the path keeps one path from matching as the prefix of another.
    std::strftime(want, sizeof want, "%H:%M:%S", std::localtime(&t));
    EXPECT_NE(text.find(std::string(want) + "  GET     200     /at" + std::to_string(t) + " "), std::string::npos)
        << want << "\n" << text;
  }
}

// The loop draws after every key, so a selection made on an empty table must survive drawing it,
// and the first row that arrives is then the selected one.
TEST(TuiDrawTest, SelectionOnAnEmptyTableWaitsForTheFirstRow) {
  for (const bool is_tcp : {false, true}) {
    Effects fx;
    fx.copy = [](std::string_view) { return vardune::Status(Error("no clipboard")); };
    App app("https://relay.test", "ann", "127.0.0.1:3000", std::nullopt, is_tcp, fx);
    Buffer buf(120, 40);
    // Down on an empty table sets the selection to row 0 before any row exists.
    handle_key(app, Key{Key::Kind::kDown});
    draw(buf, app, Clock::now());
    EXPECT_EQ(app.table_state.selected, 0u) << "tcp " << is_tcp << ": drawing the empty table dropped it";
    handle_event(app, is_tcp ? connection(true) : request_event(200, "/first"));
    draw(buf, app, Clock::now());
    EXPECT_EQ(app.table_state.selected, 0u) << "tcp " << is_tcp;
    // The second row arrives above the first, so the selection moves to index 1 and stays on the
    // same row rather than the same position.
    handle_event(app, is_tcp ? connection(true) : request_event(200, "/second"));
    EXPECT_EQ(app.table_state.selected, 1u) << "tcp " << is_tcp << ": the selection follows its row";
  }
}

}  // namespace
}  // namespace vardune::tui

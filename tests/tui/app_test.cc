/*
 * Tests the dashboard state: how handle_event folds tunnel events into request and connection
 * rows, counters, session status and toasts, how handle_key moves the table selection, copies
 * links and opens pages, and the stats and layout helpers. Every test builds its App through
 * Fixture, whose Effects callbacks record each copy, open and stop and read the fixture's clocks.
 * Because the callbacks read the fixture's fields on each call, a test can change the time, or
 * make the clipboard or browser fail, between events. The helpers request, connection and
 * info_with_url build the events and tunnel details fed in.
 */
#include "tui/app.h"

#include <gtest/gtest.h>

#include <vector>

namespace vardune::tui {
namespace {

using tunnel::TunnelEvent;

// A dashboard state whose clock, clipboard, browser and stop handle are under the test's control.
struct Fixture {
  // Starts an hour past the clock's epoch, so samples dated up to 3000 s earlier (CountSince)
  // still lie after the epoch.
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  // Wall time stamped on new rows; tests add 60 to it to tell a row's opening time from the time
  // of its close.
  WallTime wall = 1'000'000;
  bool clipboard_works = true;
  // What the clipboard and the browser answer when they do not work.
  Error no_clipboard = Error("No clipboard in this session").with_hint("select the text with the mouse");
  // When set, open returns this error; when empty, opening succeeds.
  std::optional<Error> browser_refusal;
  // Every call is recorded, failed ones too, so tests can check what was handed over even when it
  // was refused.
  std::vector<std::string> copied;
  std::vector<std::string> opened;
  int stops = 0;

  // The lambdas capture this, so the Fixture must outlive the App and must not be moved or copied
  // while the App is in use.
  App make(bool is_tcp = false) {
    Effects fx;
    fx.copy = [this](std::string_view t) -> vardune::Status {
      copied.emplace_back(t);
      if (clipboard_works) return {};
      return no_clipboard;
    };
    fx.open = [this](std::string_view u) -> vardune::Status {
      opened.emplace_back(u);
      if (browser_refusal) return *browser_refusal;
      return {};
    };
    fx.stop = [this] { ++stops; };
    fx.now = [this] { return now; };
    fx.wall_now = [this] { return wall; };
    // The relay URL given here is the base of the dashboard page and share-command links that the
    // key tests expect.
    return App("https://relay.test", "ann", "http://localhost:3000", std::nullopt, is_tcp, std::move(fx));
  }
};

// Builds a finished GET; a status of 404 is what the tests count as an error.
TunnelEvent request(std::string path, std::uint16_t status = 200, std::uint64_t ms = 5) {
  tunnel::RequestLog log;
  log.method = "GET";
  log.path = std::move(path);
  log.status = status;
  log.duration = ms;
  return TunnelEvent::Request{log};
}

// An open event carries no bytes and no reason; a close carries 100 bytes in, 50 out and reason
// "eof", so each close adds 100 to bytes_in.
TunnelEvent connection(std::string key, bool open, std::uint64_t ms = 0) {
  tunnel::ConnectionLog log;
  log.key = std::move(key);
  log.open = open;
  log.protocol = "TCP";
  log.duration = ms;
  log.bytes_in = open ? 0 : 100;
  log.bytes_out = open ? 0 : 50;
  log.reason = open ? std::nullopt : std::optional<std::string>("eof");
  return TunnelEvent::Connection{log};
}

// Id "t1" is what the d key puts into the tunnel page URL.
tunnel::TunnelInfo info_with_url(std::string url) {
  tunnel::TunnelInfo info;
  info.id = "t1";
  info.url = std::move(url);
  return info;
}

// Rows are newest first and capped at 500: the 501st request goes to the front and "/0" drops off
// the end, while total keeps counting every request.
TEST(TuiAppTest, FiveHundredFirstRequestKeepsCapAndSelection) {
  Fixture f;
  App app = f.make();
  for (int i = 0; i < 500; ++i) handle_event(app, request("/" + std::to_string(i)));
  app.table_state.selected = 499;  // the last (oldest) row
  handle_event(app, request("/500"));
  ASSERT_EQ(app.requests.size(), 500u);
  EXPECT_EQ(app.requests.front().log.path, "/500");
  EXPECT_EQ(app.requests.back().log.path, "/1") << "the oldest row is dropped";
  EXPECT_EQ(app.table_state.selected, 499u) << "the selection stays on the last row";
  EXPECT_EQ(app.total, 501u);
  EXPECT_EQ(app.samples.size(), 500u);

  // Index 3 holds "/497"; after one more insert that row sits at index 4, so the selection moves
  // down with it.
  app.table_state.selected = 3;
  handle_event(app, request("/501"));
  EXPECT_EQ(app.table_state.selected, 4u) << "the selection follows its row down";
  EXPECT_EQ(app.requests[4].log.path, "/497");
}

// With no selection nothing is moved; errors counts only the 404.
TEST(TuiAppTest, UnselectedTableKeepsShowingNewest) {
  Fixture f;
  App app = f.make();
  handle_event(app, request("/a"));
  handle_event(app, request("/b", 404));
  EXPECT_FALSE(app.table_state.selected);
  EXPECT_EQ(app.errors, 1u);
}

// Connections are newest first, so after k1 and k2 open, index 1 is k1.
TEST(TuiAppTest, ConnectionCloseReplacesRowOrAddsOne) {
  Fixture f;
  App app = f.make(/*is_tcp=*/true);
  handle_event(app, connection("k1", true));
  f.wall += 60;
  handle_event(app, connection("k2", true));
  app.table_state.selected = 1;  // k1
  f.wall += 60;
  handle_event(app, connection("k1", false, 1500));
  ASSERT_EQ(app.connections.size(), 2u);
  EXPECT_EQ(app.connections[1].log.key, "k1");
  EXPECT_FALSE(app.connections[1].log.open) << "replaced in place";
  EXPECT_EQ(app.connections[1].at, 1'000'000) << "the row keeps its opening time";
  EXPECT_EQ(app.table_state.selected, 1u) << "an in-place update does not move the selection";
  EXPECT_EQ(app.open, 1);
  EXPECT_EQ(app.bytes_in, 100u);

  // A close whose opening was never seen.
  handle_event(app, connection("unknown", false, 10));
  ASSERT_EQ(app.connections.size(), 3u);
  EXPECT_EQ(app.connections.front().log.key, "unknown");
  EXPECT_EQ(app.connections.front().at, f.wall);
  EXPECT_EQ(app.table_state.selected, 2u);
  // Each close decrements open whether or not its opening was seen: 1, then 0 for "unknown", -1
  // for k2 and -2 for "gone". total stays at 2, the two openings, while samples holds one entry
  // per close.
  handle_event(app, connection("k2", false));
  handle_event(app, connection("gone", false));
  EXPECT_EQ(app.open, -2) << "closes of unseen connections take the counter below zero";
  EXPECT_EQ(app.total, 2u);
  EXPECT_EQ(app.samples.size(), 4u);
}

// Closed leaves the reconnecting status in place, and a second Ended overwrites the reason of the
// first.
TEST(TuiAppTest, StatusAccessAndEnded) {
  Fixture f;
  App app = f.make();
  handle_event(app, TunnelEvent::Access{"only ann"});
  EXPECT_EQ(app.access, "only ann");
  ASSERT_TRUE(app.toast);
  EXPECT_EQ(app.toast->text, "Access rules updated");
  handle_event(app, TunnelEvent::Online{info_with_url("https://a.test")});
  EXPECT_EQ(app.session_status.kind, Status::Kind::kOnline);
  EXPECT_FALSE(app.access) << "a registration without access text clears it";
  handle_event(app, TunnelEvent::Reconnecting{"refused", 4});
  EXPECT_EQ(app.session_status.kind, Status::Kind::kReconnecting);
  EXPECT_EQ(app.session_status.retry_secs, 4u);
  handle_event(app, TunnelEvent::Closed{});
  EXPECT_EQ(app.session_status.kind, Status::Kind::kReconnecting);
  handle_event(app, TunnelEvent::Ended{"first"});
  handle_event(app, TunnelEvent::Ended{"second"});
  EXPECT_EQ(app.ended_reason, "second");
}

// The automatic copy on registration fails without a toast and is tried again on Reconnected; once
// it has worked, Replaced copies nothing, so f.copied holds only the failed and the successful
// attempt.
TEST(TuiAppTest, AutomaticCopyOnlyUntilItWorked) {
  Fixture f;
  f.clipboard_works = false;
  App app = f.make();
  handle_event(app, TunnelEvent::Online{info_with_url("https://a.test")});
  EXPECT_FALSE(app.copied);
  EXPECT_FALSE(app.toast) << "no toast for a refused copy";
  f.clipboard_works = true;
  handle_event(app, TunnelEvent::Reconnected{info_with_url("https://a.test")});
  EXPECT_TRUE(app.copied);
  ASSERT_TRUE(app.toast);
  EXPECT_EQ(app.toast->text, "Link copied to clipboard");
  handle_event(app, TunnelEvent::Replaced{info_with_url("https://b.test")});
  EXPECT_EQ(f.copied, (std::vector<std::string>{"https://a.test", "https://a.test"}));
}

// The c key copies the public URL, or for a share code a "vardune connect" command using the
// connect URL, or the relay URL plus "/@vardune/connect/" and the code when there is none. A toast
// appears only when something was copied.
TEST(TuiAppTest, CopyLinkText) {
  struct Case {
    const char* reason;
    std::optional<tunnel::TunnelInfo> info;
    bool result;
    std::vector<std::string> copied;
  };
  tunnel::TunnelInfo share;
  share.id = "s";
  share.share_code = "ABC";
  tunnel::TunnelInfo share_url = share;
  share_url.connect_url = "https://relay.test/c/ABC";
  tunnel::TunnelInfo bare;
  bare.id = "x";
  const Case cases[] = {
      {"before registration", std::nullopt, false, {}},
      {"public URL", info_with_url("https://a.test"), true, {"https://a.test"}},
      {"share without connect URL", share, true, {"vardune connect https://relay.test/@vardune/connect/ABC"}},
      {"share with connect URL", share_url, true, {"vardune connect https://relay.test/c/ABC"}},
      {"neither", bare, false, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    App app = f.make();
    app.tunnel_info = c.info;
    handle_key(app, Key{Key::Kind::kChar, U'c'});
    EXPECT_EQ(app.copied, c.result) << c.reason;
    EXPECT_EQ(f.copied, c.copied) << c.reason;
    EXPECT_EQ(app.toast.has_value(), c.result) << c.reason;
  }
}

// The page step of 10 shows in "page up" (25 to 15); every move is clamped to the table's rows.
TEST(TuiAppTest, SelectionKeys) {
  using K = Key::Kind;
  struct Case {
    const char* reason;
    std::size_t rows;
    std::optional<std::size_t> selected;
    K key;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {"up with nothing selected", 5, std::nullopt, K::kUp, 0},
      {"down on an empty table", 0, std::nullopt, K::kDown, 0},
      {"page down with nothing selected", 30, std::nullopt, K::kPageDown, 0},
      {"down", 5, 1, K::kDown, 2},
      {"down stops at the last row", 5, 4, K::kDown, 4},
      {"page down stops at the last row", 15, 8, K::kPageDown, 14},
      {"up stops at row 0", 5, 0, K::kUp, 0},
      {"page up stops at row 0", 15, 4, K::kPageUp, 0},
      {"page up", 30, 25, K::kPageUp, 15},
      {"home clears", 5, 3, K::kHome, std::nullopt},
      {"escape clears", 5, 3, K::kEscape, std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f;
    App app = f.make();
    for (std::size_t i = 0; i < c.rows; ++i) handle_event(app, request("/"));
    app.table_state.selected = c.selected;
    // A nonzero offset beforehand makes it visible that Home and Escape reset it to 0.
    app.table_state.offset = 7;
    handle_key(app, Key{c.key});
    EXPECT_EQ(app.table_state.selected, c.want) << c.reason;
    if (c.key == K::kHome || c.key == K::kEscape) { EXPECT_EQ(app.table_state.offset, 0u) << c.reason; }
  }
}

// o opens the public URL and d the relay's tunnel page for the id; both do nothing before
// registration.
TEST(TuiAppTest, QuitBrowserAndIgnoredKeys) {
  Fixture f;
  App app = f.make();
  handle_key(app, Key{Key::Kind::kChar, U'o'});
  handle_key(app, Key{Key::Kind::kChar, U'd'});
  EXPECT_TRUE(f.opened.empty()) << "nothing to open before registration";
  // Ctrl+C quits rather than copying, and uppercase Q is not taken as q.
  handle_key(app, Key{Key::Kind::kChar, U'c', /*ctrl=*/true});
  handle_key(app, Key{Key::Kind::kChar, U'q'});
  handle_key(app, Key{Key::Kind::kChar, U'Q'});
  EXPECT_EQ(f.stops, 2) << "Ctrl+C and q quit, Q does not";
  EXPECT_TRUE(f.copied.empty()) << "Ctrl+C is not a copy";
  app.tunnel_info = info_with_url("https://a.test");
  handle_key(app, Key{Key::Kind::kChar, U'o'});
  handle_key(app, Key{Key::Kind::kChar, U'd'});
  EXPECT_EQ(f.opened, (std::vector<std::string>{"https://a.test", "https://relay.test/@vardune/tunnels/t1"}));
}

// c, o and d with no clipboard or browser to hand the link to: the header says why nothing
// happened and what to do instead, in place of the status text.
TEST(TuiAppTest, KeysThatDidNothingSayWhy) {
  // A toast is expected whenever the action failed or a copy worked; a browser that opened shows
  // none.
  struct Case {
    const char* why;
    char32_t key;
    bool clipboard_works;
    std::optional<Error> copy_refusal;
    std::optional<Error> browser_refusal;
    std::optional<std::string> toast;
    bool warning;
  };
  const Case cases[] = {
      {"no clipboard in an SSH session", U'c', false, std::nullopt, std::nullopt,
       "No clipboard in this session: select the text with the mouse", true},
      {"a clipboard tool that refused", U'c', false,
       Error("xclip exited with status 1").context("Could not copy to the clipboard"), std::nullopt,
       "Could not copy to the clipboard: xclip exited with status 1", true},
      {"a copy that worked", U'c', true, std::nullopt, std::nullopt, "Link copied to clipboard", false},
      {"no browser for the public URL", U'o', true, std::nullopt,
       Error("No browser found").with_hint("open the address yourself"), "No browser found: open the address yourself",
       true},
      {"no browser for the tunnel's page", U'd', true, std::nullopt,
       Error("No xdg-open to start the browser with").with_hint("install xdg-utils"),
       "No xdg-open to start the browser with: install xdg-utils", true},
      {"a browser that opened", U'o', true, std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fixture f;
    f.clipboard_works = c.clipboard_works;
    // Replaces the fixture's default clipboard error with the tool's own refusal.
    if (c.copy_refusal) f.no_clipboard = *c.copy_refusal;
    f.browser_refusal = c.browser_refusal;
    App app = f.make();
    app.tunnel_info = info_with_url("https://a.test");
    handle_key(app, Key{Key::Kind::kChar, c.key});
    ASSERT_EQ(app.toast.has_value(), c.toast.has_value());
    if (!c.toast) continue;
    EXPECT_EQ(app.toast->text, *c.toast);
    EXPECT_EQ(app.toast->warning, c.warning);
    // The toast is stamped with the fixture's steady clock.
    EXPECT_EQ(app.toast->at, f.now);
  }
}

// The cases fit taking the sorted value at index p*(n-1) rounded to nearest with halves up: for
// four values p90 gives 2.7, so index 3 and 40; for ten, p50 gives 4.5, so index 5 and 60. An
// empty list gives 0.
TEST(TuiStatsTest, Percentile) {
  struct Case {
    std::vector<std::uint64_t> ms;
    std::uint64_t p50, p90;
  };
  const Case cases[] = {
      {{}, 0, 0},
      {{42}, 42, 42},
      {{20, 10}, 20, 20},
      {{40, 10, 30, 20}, 30, 40},
      {{100, 90, 80, 70, 60, 50, 40, 30, 20, 10}, 60, 90},
  };
  for (const auto& c : cases) {
    Fixture f;
    App app = f.make();
    for (auto ms : c.ms) app.samples.push_back(Sample{f.now, ms});
    EXPECT_EQ(percentile(app, 0.5), c.p50) << ::testing::PrintToString(c.ms);
    EXPECT_EQ(percentile(app, 0.9), c.p90) << ::testing::PrintToString(c.ms);
  }
}

// count_since returns a rate per second over the window, hence the multiplication: ages 0, 59 and
// 60 fall within 60 s (3), and all but the 3000 s one within 300 s (5).
TEST(TuiStatsTest, CountSince) {
  Fixture f;
  App app = f.make();
  EXPECT_EQ(count_since(app, 60), 0.0);
  using std::chrono::seconds;
  for (auto age : {seconds(0), seconds(59), seconds(60), seconds(61), seconds(299), seconds(3000)})
    app.samples.push_back(Sample{f.now - age, 1});
  EXPECT_DOUBLE_EQ(count_since(app, 60) * 60, 3.0) << "exactly 60 s old still counts";
  EXPECT_DOUBLE_EQ(count_since(app, 300) * 300, 5.0);

  // Of 600 requests lasting 0 to 599 ms, only 100 to 599 remain; the p50 rank 499*0.5=249.5 rounds
  // to 250, which is 350 ms.
  App busy = f.make();
  for (int i = 0; i < 600; ++i) handle_event(busy, request("/", 200, static_cast<std::uint64_t>(i)));
  EXPECT_DOUBLE_EQ(count_since(busy, 60) * 60, 500.0) << "only the newest 500 samples are kept";
  EXPECT_EQ(percentile(busy, 0.5), 350u) << "percentiles cover the newest 500";
}

// From 100 columns up, panes sit side by side when the widest entry plus 4 fits in floor((width -
// 2) * 58 / 100); at 5000 columns that limit is 2898.
TEST(TuiLayoutTest, SideBySideRule) {
  struct Case {
    std::size_t width, widest;
    bool want;
    const char* reason;
  };
  const Case cases[] = {
      {99, 10, false, "below 100 columns always stacks"},
      {100, 52, true, "52 + 4 = 56 = floor(98 * 58 / 100)"},
      {100, 53, false, "one cell over the edge"},
      {5000, 60, true, "a very wide terminal"},
  };
  for (const auto& c : cases) EXPECT_EQ(side_by_side(c.width, c.widest), c.want) << c.reason;
}

}  // namespace
}  // namespace vardune::tui

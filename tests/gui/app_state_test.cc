// What each reported message does to the desktop state: tables of message scripts applied
// through drain_results, with recorded effects and a hand-driven clock.
#include <gtest/gtest.h>

#include "gui/state_fixture.h"

namespace vardune::gui {
namespace {

using namespace std::chrono_literals;
using testing::StateTest;
using tunnel::TunnelEvent;
using tunnel::TunnelInfo;
using E = TunnelEvent;

// Builds a grant in which only the id, web url, share code and connect url vary. Every grant is
// non-persistent with access "everyone", which the tests below expect the view to copy.
TunnelInfo grant(std::string id, std::optional<std::string> url = std::nullopt,
                 std::optional<std::string> code = std::nullopt, std::optional<std::string> connect = std::nullopt) {
  return TunnelInfo{.id = std::move(id),
                    .url = std::move(url),
                    .share_code = std::move(code),
                    .connect_url = std::move(connect),
                    .custom_urls = {},
                    .persistent = false,
                    .access = "everyone"};
}

// Returns the id carried by the three grant events and an empty string for any other event. A
// script ending in a non-grant event would therefore expect "".
std::string want_id(const TunnelEvent& e) {
  if (auto* g = e.get<E::Online>()) return g->info.id;
  if (auto* g = e.get<E::Reconnected>()) return g->info.id;
  if (auto* g = e.get<E::Replaced>()) return g->info.id;
  return "";
}

using TunnelEventsTest = StateTest;

// Each script is sent and then drained, and the test checks what reaches the clipboard and which
// notices appear. A grant counts as new only when the tunnel had no grant yet or its id differs
// from the kept one. A first grant copies a link when there is one; a Replaced with a new id is
// announced without copying. The view always ends Online, holding the last grant.
TEST_F(TunnelEventsTest, GrantsAnnounceOnlyNewTunnels) {
  struct Case {
    std::vector<TunnelEvent> events;
    bool clipboard_works;
    std::vector<std::string> want_copied;
    std::vector<std::string> want_notices;
    const char* why;
  };
  const Case cases[] = {
      {{E::Online{grant("t1", "https://t1.relay.test")}},
       true,
       {"https://t1.relay.test"},
       {"t1 is online, link copied"},
       "first Online copies the url and says so"},
      {{E::Online{grant("t1", "https://t1.relay.test")}, E::Reconnected{grant("t1", "https://t1.relay.test")}},
       true,
       {"https://t1.relay.test"},
       {"t1 is online, link copied"},
       "Reconnected with the same id is silent"},
      {{E::Online{grant("t1", "https://t1.relay.test")}, E::Replaced{grant("t2", "https://t2.relay.test")}},
       true,
       {"https://t1.relay.test"},
       {"t1 is online, link copied", "t2 is online"},
       "Replaced with a new id announces the new tunnel but leaves the clipboard alone"},
      {{E::Online{grant("t1", "https://t1.relay.test")}, E::Replaced{grant("t1", "https://t1.relay.test")}},
       true,
       {"https://t1.relay.test"},
       {"t1 is online, link copied"},
       "Replaced carrying the same id is not new"},
      {{E::Reconnected{grant("t1", "https://t1.relay.test")}},
       true,
       {"https://t1.relay.test"},
       {"t1 is online, link copied"},
       "any grant of a tunnel with no grant yet is new"},
      {{E::Online{grant("db", std::nullopt, "db-CODE")}},
       true,
       {"https://relay.test/@vardune/connect/db-CODE"},
       {"db is online, link copied"},
       "share code without connect url: the link is built from the server"},
      {{E::Online{grant("db", std::nullopt, "db-CODE", "https://relay.test/c/db-CODE")}},
       true,
       {"https://relay.test/c/db-CODE"},
       {"db is online, link copied"},
       "the server's connect url wins over the built one"},
      {{E::Online{grant("t1")}}, true, {}, {"t1 is online"}, "nothing to copy: no clipboard access"},
      {{E::Online{grant("t1", "https://t1.relay.test")}},
       false,
       {"https://t1.relay.test"},
       {"t1 is online"},
       "a clipboard that refuses only changes the text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // effects is reset per case so that copied holds only this case's calls; clipboard_works
    // decides whether a copy succeeds.
    effects = {};
    effects.clipboard_works = c.clipboard_works;
    auto& s = state();
    s.notices.clear();
    const auto id = start_http();
    // The events are queued with send and applied together by drain, so the order inside the
    // script matters.
    for (const auto& e : c.events) send(GuiMsg::Tunnel{id, e});
    drain();
    // When the clipboard refuses, the copy is still attempted and recorded, but the notice drops
    // ", link copied".
    EXPECT_EQ(effects.copied, c.want_copied);
    EXPECT_EQ(notice_texts(), c.want_notices);
    const auto* view = s.find_tunnel(id);
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->status.is<TunnelStatus::Online>());
    ASSERT_TRUE(view->info.has_value());
    EXPECT_EQ(view->info->id, want_id(c.events.back())) << "the last grant is kept";
    EXPECT_EQ(view->access, "everyone");
  }
}

// Tunnels that come back by themselves as new ones (a relay restart replaces them all, one after
// another as each session registers again) share one notice while it is on screen.
TEST_F(TunnelEventsTest, TunnelsBackAsNewOnesShareOneNotice) {
  auto& s = state();
  std::vector<std::uint64_t> ids;
  // Three tunnels go online through the user's own starts, each copying its link. The notices are
  // then cleared so that only the comebacks are looked at.
  for (int i = 1; i <= 3; ++i) {
    ids.push_back(start_http());
    deliver(GuiMsg::Tunnel{ids.back(), E::Online{grant("t" + std::to_string(i), "https://t.relay.test")}});
  }
  ASSERT_EQ(effects.copied.size(), 3u);
  s.notices.clear();
  // replace loses one tunnel and brings it back under a new id. It then expires notices at the
  // current clock, so a merged notice that has outlived its life is gone before the next comeback.
  const auto replace = [&](std::size_t which, std::string id) {
    deliver(GuiMsg::Tunnel{ids[which], E::Reconnecting{std::nullopt, 1}});
    deliver(GuiMsg::Tunnel{ids[which], E::Replaced{grant(std::move(id), "https://new.relay.test")}});
    s.expire_notices();
  };

  replace(0, "a1");
  EXPECT_EQ(notice_texts(), std::vector<std::string>{"a1 is online"}) << "one alone is named";
  // Two seconds later is still within the notice's life, so the second comeback is merged into "2
  // tunnels...".
  now += 2s;
  replace(1, "a2");
  EXPECT_EQ(notice_texts(), std::vector<std::string>{"2 tunnels are back online with new links"});
  // Reconnected with the tunnel's own id is not new, so the merged notice stays unchanged.
  deliver(GuiMsg::Tunnel{ids[2], E::Reconnected{grant("t3", "https://t.relay.test")}});
  EXPECT_EQ(notice_texts(), std::vector<std::string>{"2 tunnels are back online with new links"})
      << "the same tunnel back says nothing";
  // The clock is now 4.5 s after the first comeback but only 2.5 s after the second. The third
  // comeback still merges because the window counts from the latest one.
  now += 2500ms;
  replace(2, "a3");
  EXPECT_EQ(notice_texts(), std::vector<std::string>{"3 tunnels are back online with new links"})
      << "within a notice's life of the last one, not of the first";

  // The user's own start in the meantime keeps its notice and its copy.
  const auto opened = start_http();
  // A start by the user keeps a notice of its own, with its copied link, and is not folded into
  // the comeback count.
  deliver(GuiMsg::Tunnel{opened, E::Online{grant("u1", "https://u1.relay.test")}});
  EXPECT_EQ(notice_texts(),
            (std::vector<std::string>{"3 tunnels are back online with new links", "u1 is online, link copied"}));

  // Once kNoticeLife plus 1 s has passed, the merged notice expires in replace's expire_notices,
  // so the next comeback starts over with a single named notice.
  now += kNoticeLife + 1s;
  replace(0, "b1");
  EXPECT_EQ(notice_texts(), std::vector<std::string>{"b1 is online"}) << "a later comeback starts a notice of its own";
  // Only the four Online grants from starts were copied; none of the Replaced grants reached the
  // clipboard.
  EXPECT_EQ(effects.copied, (std::vector<std::string>{"https://t.relay.test", "https://t.relay.test",
                                                      "https://t.relay.test", "https://u1.relay.test"}))
      << "only the user's starts reach the clipboard";
}

// Each script ends either in a given status and access or with the tunnel removed. Closed removes
// it silently, Ended removes it and adds an information notice with the reason, and events after
// removal are ignored, even an Online.
TEST_F(TunnelEventsTest, StatusAccessAndEnds) {
  struct Case {
    std::vector<TunnelEvent> events;
    std::optional<TunnelStatus> want_status;  // none: the tunnel is gone
    std::optional<std::string> want_access;
    std::vector<std::string> want_notices;
    const char* why;
  };
  const Case cases[] = {
      {{E::Connecting{}}, TunnelStatus{TunnelStatus::Connecting{}}, std::nullopt, {}, "starts connecting"},
      {{E::Online{grant("t1")}, E::Reconnecting{std::nullopt, 1}},
       TunnelStatus{TunnelStatus::Reconnecting{std::nullopt, 1}},
       "everyone",
       {"t1 is online"},
       "a lost connection"},
      {{E::Online{grant("t1")}, E::Reconnecting{"refused", 4}, E::Connecting{}},
       TunnelStatus{TunnelStatus::Connecting{}},
       "everyone",
       {"t1 is online"},
       "Connecting again after a failed attempt"},
      {{E::Online{grant("t1")}, E::Access{"password"}},
       TunnelStatus{TunnelStatus::Online{}},
       "password",
       {"t1 is online"},
       "a new access description"},
      {{E::Online{grant("t1")}, E::Closed{}}, std::nullopt, std::nullopt, {"t1 is online"}, "Closed removes it"},
      {{E::Online{grant("t1")}, E::Ended{"the server is restarting"}},
       std::nullopt,
       std::nullopt,
       {"t1 is online", "Tunnel ended: the server is restarting"},
       "Ended removes it and says why, as information"},
      {{E::Closed{}, E::Online{grant("t1")}, E::Request{{}}},
       std::nullopt,
       std::nullopt,
       {},
       "events after the end are dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto& s = state();
    s.notices.clear();
    const auto id = start_http();
    for (const auto& e : c.events) send(GuiMsg::Tunnel{id, e});
    drain();
    EXPECT_EQ(notice_texts(), c.want_notices);
    const auto* view = s.find_tunnel(id);
    ASSERT_EQ(view != nullptr, c.want_status.has_value());
    // When the tunnel is gone the page must be the list, because start_http had shown its detail
    // page.
    if (!view) {
      EXPECT_TRUE(s.page.is<Page::Tunnels>()) << "the detail page of a removed tunnel returns to the list";
      continue;
    }
    EXPECT_EQ(view->status, *c.want_status);
    // access comes from the grant ("everyone") until an Access event replaces it; before any grant
    // it is empty.
    EXPECT_EQ(view->access, c.want_access);
  }
}

// 501 requests are delivered one second apart. The view counts all 501 but stores only the newest
// 500, newest first, each stamped with the clock at delivery. So "/0" falls off and "/1" is last.
TEST_F(TunnelEventsTest, RequestRingKeepsTheNewest500AndCountsAll) {
  const auto id = start_http();
  for (int i = 0; i <= 500; ++i) {
    now += 1s;
    deliver(GuiMsg::Tunnel{id, E::Request{{.kind = "http", .path = "/" + std::to_string(i)}}});
  }
  const auto& view = *state().find_tunnel(id);
  EXPECT_EQ(view.request_count, 501u);
  ASSERT_EQ(view.requests.size(), 500u);
  EXPECT_EQ(view.requests.front().log.path, "/500") << "newest first";
  EXPECT_EQ(view.requests.front().at, now) << "stamped when stored";
  EXPECT_EQ(view.requests.back().log.path, "/1") << "the oldest, /0, was dropped";
}

// Connection rows are listed newest first. A close replaces, in place, the newest open row with
// the same key. A close whose key has no row is dropped, and an empty list stays empty.
TEST_F(TunnelEventsTest, ConnectionRows) {
  auto open = [](std::string key, std::string ip = "1.1.1.1") {
    return tunnel::ConnectionLog{.key = std::move(key), .open = true, .protocol = "TCP", .ip = std::move(ip)};
  };
  auto close = [](std::string key) {
    return tunnel::ConnectionLog{.key = std::move(key), .open = false, .protocol = "TCP", .bytes_in = 7};
  };
  struct Case {
    std::vector<tunnel::ConnectionLog> logs;
    std::vector<std::pair<std::string, bool>> want;  // key and open flag, newest first
    const char* why;
  };
  const Case cases[] = {
      {{open("a"), open("b"), close("a")}, {{"b", true}, {"a", false}}, "a close replaces its opening in place"},
      {{open("a"), close("x")}, {{"a", true}}, "a close with no opening is dropped"},
      {{open("k", "1.1.1.1"), open("k", "2.2.2.2"), close("k")},
       {{"k", false}, {"k", true}},
       "a reused key: the newest opening is replaced"},
      {{close("a")}, {}, "nothing stored yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto id = start_http();
    for (const auto& log : c.logs) send(GuiMsg::Tunnel{id, E::Connection{log}});
    drain();
    const auto& rows = state().find_tunnel(id)->connections;
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& r : rows) got.emplace_back(r.key, r.open);
    EXPECT_EQ(got, c.want);
  }
}

// 501 openings with distinct keys leave 500 rows, "500" first and "1" last, because "0" was the
// oldest.
TEST_F(TunnelEventsTest, ConnectionRingDropsTheOldestPast500) {
  const auto id = start_http();
  for (int i = 0; i <= 500; ++i) {
    send(GuiMsg::Tunnel{id, E::Connection{{.key = std::to_string(i), .open = true}}});
  }
  drain();
  const auto& rows = state().find_tunnel(id)->connections;
  ASSERT_EQ(rows.size(), 500u);
  EXPECT_EQ(rows.front().key, "500");
  EXPECT_EQ(rows.back().key, "1");
}

using FailureTest = StateTest;

// A TunnelFailed for a tunnel never online puts its reason on the new-tunnel form and shows that
// form. For a tunnel that had been online it becomes an error notice and the list is shown. For an
// unknown id the error is still a notice and the detail page stays. The form's target is kept in
// every case.
TEST_F(FailureTest, TunnelFailedBeforeAndAfterOnline) {
  struct Case {
    bool was_online;
    bool known;
    std::optional<std::string> want_form_error;
    std::vector<std::string> want_notices;
    const char* want_page;
    const char* why;
  };
  const Case cases[] = {
      {false, true, "Registration refused (unauthorized)", {}, "new", "never online: back to the form with the error"},
      {true, true, std::nullopt, {"error: Registration refused (unauthorized)"}, "list",
       "after online: an error notice, and the detail page returns to the list"},
      {false, false, std::nullopt, {"error: Registration refused (unauthorized)"}, "detail",
       "no such tunnel: the error still reaches the user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto& s = state();
    s.notices.clear();
    s.nt_error.reset();
    s.nt_target = "3000";
    const auto id = start_http();
    if (c.was_online) deliver(GuiMsg::Tunnel{id, E::Online{grant("t1")}});
    // The notice from going online is cleared so that only the failure's notice is compared.
    s.notices.clear();
    // Adding 1000 gives an id that no tunnel in this fixture holds, so the started tunnel remains
    // on its detail page.
    deliver(GuiMsg::TunnelFailed{c.known ? id : id + 1000, "Registration refused (unauthorized)"});
    EXPECT_EQ(s.nt_error, c.want_form_error);
    EXPECT_EQ(notice_texts(), c.want_notices);
    EXPECT_EQ(s.find_tunnel(id) == nullptr, c.known);
    const std::string page = s.page.is<Page::NewTunnel>() ? "new" : s.page.is<Page::Tunnels>() ? "list" : "detail";
    EXPECT_EQ(page, c.want_page);
    EXPECT_EQ(s.nt_target, "3000") << "the submitted form stays";
  }
}

// A join that fails gives the form its link back with the reason beside it, whatever the reason
// (the field was emptied by the Connect); only a share that had been working, or a form that
// holds something else by then, takes a notice instead.
TEST_F(FailureTest, AFailedJoinGivesTheFormItsLinkBackWithTheReason) {
  using C = connect::ConnectEvent;
  const std::string taken = "Port 4000 is already in use on 127.0.0.1";
  const std::string unreachable = "Could not connect to the relay: Connection refused";
  struct Case {
    std::optional<std::uint16_t> asked;  // the port field's value at the Connect
    std::optional<std::uint16_t> port_in_use;
    std::string error;
    bool forwarded;        // the share had been forwarding before it failed
    std::string typed;     // what the link field holds when the failure arrives
    bool known;
    std::string want_link;
    std::optional<std::string> want_port;
    std::optional<std::string> want_error;
    std::vector<std::string> want_notices;
    const char* why;
  };
  const std::string link = testing::share_url();
  // For a port in use, the offered port is port_in_use plus one, so 4000 gives "4001"; at 65535
  // there is no next port, so "65535" stays. Otherwise the port field comes back as asked, or
  // empty when none was asked.
  const Case cases[] = {
      {std::nullopt, 4000, taken, false, "", true, link, "4001", taken, {}, "a taken port: the next port is offered"},
      {65535, 65535, "Port 65535 is already in use on 127.0.0.1", false, "", true, link, "65535",
       "Port 65535 is already in use on 127.0.0.1", {}, "the last port has no next one"},
      {std::nullopt, std::nullopt, unreachable, false, "", true, link, std::nullopt, unreachable, {},
       "any other reason: the link comes back with it"},
      {4100, std::nullopt, unreachable, false, "", true, link, "4100", unreachable, {},
       "the port asked for comes back too"},
      {std::nullopt, std::nullopt, unreachable, false, link, true, link, std::nullopt, unreachable, {},
       "the same link typed again meanwhile"},
      {std::nullopt, std::nullopt, unreachable, false, "https://other.test/@vardune/connect/x", true,
       "https://other.test/@vardune/connect/x", std::nullopt, std::nullopt, {"error: " + unreachable},
       "another link typed meanwhile is kept; the reason is a notice"},
      {std::nullopt, std::nullopt, unreachable, true, "", true, "", std::nullopt, std::nullopt,
       {"error: " + unreachable}, "a share that had been working fails in a notice"},
      {std::nullopt, 4000, taken, false, "", false, "", std::nullopt, std::nullopt, {},
       "a share that is gone: dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto& s = state();
    s.notices.clear();
    s.shares.clear();
    // The Connect empties the link field, so when the failure arrives the field holds only what
    // the case puts there.
    s.connect_share(link, c.asked, "127.0.0.1");
    ASSERT_EQ(s.shares.size(), 1u);
    EXPECT_EQ(s.connect_link, "") << "the Connect empties the field";
    const auto id = s.shares.front().id;
    // A share that had been forwarding fails into an error notice and does not refill the form.
    if (c.forwarded) {
      deliver(GuiMsg::Share{id, C{C::Forwarding{.local = "127.0.0.1", .port = 4000, .remote = "demo", .online = true}}});
    }
    // typed stands for what the user entered after the Connect. Empty, or the same link, gets the
    // link and reason back on the form; a different link is kept and the reason becomes an error
    // notice.
    s.connect_link = c.typed;
    // An id 1000 past the share's own matches no share. The message is then dropped: no form
    // change, no notice, and the share stays.
    deliver(GuiMsg::ShareFailed{c.known ? id : id + 1000, c.error, c.port_in_use});
    EXPECT_EQ(s.shares.empty(), c.known);
    EXPECT_EQ(s.connect_link, c.want_link);
    EXPECT_EQ(s.connect_port, c.want_port);
    EXPECT_EQ(s.connect_error, c.want_error);
    EXPECT_EQ(notice_texts(), c.want_notices);
  }
}

// Forwarding marks the share Online and records the remote name, the port and whether the owner is
// online. Reconnecting holds its error and retry delay, and Reconnected returns to Online.
// Disconnected removes the share and adds an information notice with its reason.
TEST_F(FailureTest, ShareEvents) {
  using C = connect::ConnectEvent;
  auto& s = state();
  s.connect_share(testing::share_url(), std::nullopt, "127.0.0.1");
  const auto id = s.shares.front().id;
  deliver(GuiMsg::Share{id, C{C::Forwarding{.local = "127.0.0.1", .port = 4100, .remote = "demo", .online = false}}});
  // This pointer is used only while the share exists; after Disconnected the share is looked up
  // again instead.
  auto* view = s.find_share(id);
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->status.is<ShareStatus::Online>());
  EXPECT_EQ(view->forward, (ShareForward{.remote = "demo", .port = 4100, .owner_online = false}));
  deliver(GuiMsg::Share{id, C{C::Reconnecting{.error = "lost", .retry_secs = 2}}});
  EXPECT_EQ(view->status, (ShareStatus{ShareStatus::Reconnecting{"lost", 2}}));
  deliver(GuiMsg::Share{id, C{C::Reconnected{}}});
  EXPECT_TRUE(view->status.is<ShareStatus::Online>());
  deliver(GuiMsg::Share{id, C{C::Disconnected{"the owner closed the share"}}});
  EXPECT_EQ(s.find_share(id), nullptr);
  EXPECT_EQ(notice_texts(), std::vector<std::string>{"Disconnected: the owner closed the share"});
}

using LinkingTest = StateTest;

// A successful Linked result returns the login to the form, empties the key, reloads settings from
// the file, and asks for server info and the account. A failure keeps the key and stores the text
// in the Failed state. It adds an error notice only when the device was already linked, since the
// form is not shown then.
TEST_F(LinkingTest, LinkedResults) {
  struct Case {
    bool ok;
    const char* text;
    bool linked;  // the device was linked before: the tunnels are shown, not the link page
    const char* want_state;
    std::vector<std::string> want_notices;
    bool want_refresh;
    const char* why;
  };
  const Case cases[] = {
      {true, "Linked to https://relay.test as ada", false, "form", {"Linked to https://relay.test as ada"}, true,
       "success: form, key emptied, settings reloaded, server asked again"},
      {false, "The server did not accept that token", false, "failed", {}, false, "error: shown on the form"},
      {false, "That invite link is not valid any more\nAsk for a new invite link", true, "failed",
       {"error: That invite link is not valid any more\nAsk for a new invite link"}, false,
       "an invite confirmed while linked: the form is not shown, a notice is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto& s = state();
    s.notices.clear();
    spawner->jobs.clear();
    s.login_key = "key-1";
    s.login_state = LoginState::Contacting{};
    // config is emptied first, so a device token seen afterwards comes either from the reload or
    // from the linked settings set just below.
    s.config = {};
    if (c.linked) s.config = config::Config{.server_url = "https://relay.test", .device_token = "tok"};
    deliver(GuiMsg::Linked{c.ok, c.text});
    EXPECT_EQ(s.login_state.is<LoginState::Form>() ? "form" : s.login_state.is<LoginState::Failed>() ? "failed" : "?",
              std::string(c.want_state));
    if (!c.ok) {
      EXPECT_EQ(s.login_state.get<LoginState::Failed>()->error, c.text);
    }
    EXPECT_EQ(s.login_key, c.ok ? "" : "key-1");
    EXPECT_EQ(s.config.device_token.has_value(), c.ok || c.linked) << "reloaded from the file on success only";
    EXPECT_EQ(spawner->all<job::ServerInfo>().size(), c.want_refresh ? 1u : 0u);
    EXPECT_EQ(spawner->all<job::Whoami>().size(), c.want_refresh ? 1u : 0u) << "the reload asks for the account";
    EXPECT_EQ(notice_texts(), c.want_notices);
  }
}

// Approve shows the code and address and opens the address. Linked returns to the form, drops the
// stop handle, takes the server info from the event, and announces the server's host and port.
// LoginFailed shows its text and also drops the stop handle.
TEST_F(LinkingTest, BrowserLoginSteps) {
  using L = auth::LoginEvent;
  auto& s = state();
  s.start_device_login("https://relay.test", false);
  ASSERT_TRUE(s.login_stop.has_value());

  deliver(GuiMsg::Login{L{L::Approve{.code = "ABCD-1234", .url = "https://relay.test/approve/x"}}});
  EXPECT_EQ(s.login_state, (LoginState{LoginState::Approval{"ABCD-1234", "https://relay.test/approve/x"}}));
  EXPECT_EQ(effects.opened, std::vector<std::string>{"https://relay.test/approve/x"});

  deliver(GuiMsg::Login{L{L::Linked{.server = "https://relay.test:8443", .info = {.name = "Relay"}}}});
  EXPECT_TRUE(s.login_state.is<LoginState::Form>());
  EXPECT_FALSE(s.login_stop.has_value());
  ASSERT_TRUE(s.server_info.has_value());
  EXPECT_EQ(std::get<api::ServerInfo>(*s.server_info).name, "Relay");
  EXPECT_EQ(notice_texts(), std::vector<std::string>{"This device is linked to relay.test:8443"});

  s.start_device_login("https://relay.test", false);
  deliver(GuiMsg::LoginFailed{"The code expired"});
  EXPECT_EQ(s.login_state, (LoginState{LoginState::Failed{"The code expired"}}));
  EXPECT_FALSE(s.login_stop.has_value());
}

// Of these addresses only the http and https ones are opened. The others, including a leading
// blank, the app's own link scheme and an empty string, open nothing and raise exactly one error
// notice.
TEST_F(LinkingTest, OnlyWebAddressesFromTheServerAreOpened) {
  using L = auth::LoginEvent;
  struct Case {
    const char* url;
    bool opened;
    const char* why;
  };
  const Case cases[] = {
      {"https://relay.test/approve", true, "https"},
      {"http://127.0.0.1:8080/approve", true, "plain http"},
      {"file:///etc/passwd", false, "a local file"},
      {"javascript:alert(1)", false, "script"},
      {"vardune://invite/x?server=https%3A%2F%2Fevil.test", false, "our own scheme"},
      {" https://relay.test", false, "leading blank"},
      {"", false, "nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    effects = {};
    auto& s = state();
    s.notices.clear();
    deliver(GuiMsg::Login{L{L::Approve{.code = "C", .url = c.url}}});
    EXPECT_EQ(effects.opened.size(), c.opened ? 1u : 0u);
    ASSERT_EQ(s.notices.size(), c.opened ? 0u : 1u);
    if (!c.opened) {
      EXPECT_TRUE(s.notices.front().error);
    }
  }
}

// Settings that another program saved while the window was open (`vardune login` in a terminal,
// `vardune logout`, `config set`): the window's copy follows, with what hangs on it. A window
// kept its first copy for good and went on saying "Not linked" after a login in a terminal.
TEST_F(LinkingTest, SettingsSavedElsewhereAreFollowed) {
  // The base settings: linked, unlinked on the same server, and linked to another server with
  // another token; two more are derived from linked.
  const config::Config linked{.server_url = "https://relay.test", .device_token = "tok"};
  const config::Config unlinked{.server_url = "https://relay.test"};
  const config::Config elsewhere{.server_url = "https://other.test", .device_token = "tok2"};
  config::Config checked = linked;
  // checked differs from linked only in update_checked_at, and the case using it expects nothing
  // to happen.
  checked.update_checked_at = 1700000000;
  config::Config trusting = linked;
  trusting.accept_invalid_certs = true;
  struct Case {
    config::Config before, saved;
    bool browser_login;  // the window's own browser login runs
    bool tunnel;         // a tunnel runs
    std::size_t want_info, want_whoami;
    bool want_login_stopped, want_tunnel_stopped;
    std::vector<std::string> want_notices;
    const char* why;
  };
  const Case cases[] = {
      {{}, linked, false, false, 1, 1, false, false, {}, "linked in a terminal: the server and the account"},
      {unlinked, linked, true, false, 0, 1, true, false, {},
       "linked in a terminal during the window's own login: that login stops, never to link later"},
      {linked, linked, true, true, 0, 0, false, false, {}, "the same settings: nothing happens"},
      {linked, checked, false, true, 0, 0, false, false, {}, "only the release check's memory changed"},
      {linked, elsewhere, false, true, 1, 1, false, false, {}, "linked to another server: both asked again"},
      {linked, trusting, false, false, 1, 1, false, false, {}, "certificates accepted: asked again"},
      {linked, unlinked, false, true, 0, 0, false, true, {"Device unlinked"},
       "unlinked elsewhere: what runs stops, as on the window's Unlink"},
      {linked, unlinked, false, false, 0, 0, false, false, {}, "unlinked elsewhere with nothing running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto& s = state();
    while (!s.tunnels.empty()) s.stop_tunnel(s.tunnels.front().id);
    // Every tunnel and any browser login are stopped first so that the flags below reflect this
    // case alone.
    s.cancel_device_login();
    s.notices.clear();
    s.config = c.before;
    s.page = Page::Tunnels{};
    if (c.tunnel) start_http();
    if (c.browser_login) s.start_device_login("https://relay.test", false);
    // Jobs are cleared after setup, so only the jobs caused by the Settings message are counted.
    spawner->jobs.clear();
    // The Settings message always replaces the window's config. A new server or certificate choice
    // asks for both server info and account, a token added on the same server asks only for the
    // account, and equal settings or an unrelated field ask for nothing. A removed token stops
    // running tunnels with a "Device unlinked" notice.
    deliver(GuiMsg::Settings{c.saved});
    EXPECT_EQ(s.config, c.saved);
    EXPECT_EQ(spawner->all<job::ServerInfo>().size(), c.want_info);
    EXPECT_EQ(spawner->all<job::Whoami>().size(), c.want_whoami);
    // The login's stop handle is gone when no login was started, or when this message stopped it.
    EXPECT_EQ(!s.login_stop.has_value(), !c.browser_login || c.want_login_stopped);
    if (c.want_login_stopped) {
      EXPECT_TRUE(s.login_state.is<LoginState::Form>());
    }
    EXPECT_EQ(s.tunnels.empty(), !c.tunnel || c.want_tunnel_stopped);
    EXPECT_EQ(notice_texts(), c.want_notices);
  }
}

using OtherResultsTest = StateTest;

// A failed update clears updating and shows an error notice without quitting. A successful one
// sets relaunch and quitting and asks the window to close once, even with a tray icon.
TEST_F(OtherResultsTest, UpdateInstalled) {
  auto& s = state();
  s.tray = true;
  s.updating = true;
  deliver(GuiMsg::UpdateInstalled{"Could not download the release"});
  EXPECT_FALSE(s.updating);
  EXPECT_FALSE(s.quitting);
  EXPECT_EQ(effects.closes, 0);
  EXPECT_EQ(notice_texts(), std::vector<std::string>{"error: Could not download the release"});

  deliver(GuiMsg::UpdateInstalled{std::nullopt});
  EXPECT_TRUE(s.relaunch);
  EXPECT_TRUE(s.quitting) << "so that the window closes even with a tray icon";
  EXPECT_EQ(effects.closes, 1);
}

// A cancelled folder dialog keeps the typed folder. A dialog that could not open adds advice to
// type the path. Every result ends the picking state so that Browse can be used again, and a
// chosen folder replaces the text and clears the error.
TEST_F(OtherResultsTest, SmallResults) {
  auto& s = state();
  const auto id = start_http();
  s.nt_folder = "/typed";
  s.nt_picking_folder = true;
  deliver(GuiMsg::Folder{std::nullopt});
  EXPECT_EQ(s.nt_folder, "/typed") << "a cancelled dialog keeps the text";
  EXPECT_FALSE(s.nt_picking_folder);
  s.nt_picking_folder = true;
  deliver(GuiMsg::Folder{std::nullopt, "No folder picker is installed (zenity or kdialog)"});
  EXPECT_EQ(s.nt_folder_error, "No folder picker is installed (zenity or kdialog); type the path instead");
  EXPECT_EQ(s.nt_folder, "/typed");
  EXPECT_FALSE(s.nt_picking_folder) << "Browse can be tried again";
  s.nt_picking_folder = true;
  deliver(GuiMsg::Folder{"/srv/site"});
  EXPECT_EQ(s.nt_folder, "/srv/site");
  EXPECT_FALSE(s.nt_picking_folder);
  EXPECT_EQ(s.nt_folder_error, std::nullopt) << "a dialog that opened takes the line away";

  // TunnelPrepared replaces the shown target with the prepared description; Probe sets the
  // reachability message, or clears it when given none.
  deliver(GuiMsg::TunnelPrepared{id, "./site (static files)"});
  EXPECT_EQ(s.find_tunnel(id)->target, "./site (static files)");
  deliver(GuiMsg::Probe{id, "Nothing is listening on 127.0.0.1:3000 yet"});
  EXPECT_EQ(s.find_tunnel(id)->probe_error, "Nothing is listening on 127.0.0.1:3000 yet");
  deliver(GuiMsg::Probe{id, std::nullopt});
  EXPECT_EQ(s.find_tunnel(id)->probe_error, std::nullopt) << "a reachable target clears the failure";

  // The available version can come from the update check or from a tunnel event; whichever arrives
  // later wins.
  deliver(GuiMsg::UpdateChecked{"v0.4.0"});
  EXPECT_EQ(s.update_available, "v0.4.0");
  EXPECT_TRUE(s.update_checked);
  deliver(GuiMsg::Tunnel{id, E::UpdateAvailable{"v0.4.1"}});
  EXPECT_EQ(s.update_available, "v0.4.1");

  // A port scan replaces the previous list whole, even when the new scan is empty.
  deliver(GuiMsg::Ports{{{.name = "node", .port = 3000, .pid = 7}}});
  ASSERT_EQ(s.listening.size(), 1u);
  deliver(GuiMsg::Ports{{}});
  EXPECT_TRUE(s.listening.empty()) << "an empty scan replaces the last one";

  deliver(GuiMsg::Account{api::Me{.username = "ada", .guest = std::nullopt}});
  EXPECT_EQ(s.account->username, "ada");
  deliver(GuiMsg::Account{std::nullopt});
  EXPECT_FALSE(s.account.has_value()) << "a failed lookup clears the account";

  deliver(GuiMsg::ServerInfo{std::string("Server did not answer like a vardune server (404 Not Found)")});
  EXPECT_EQ(std::get<std::string>(*s.server_info), "Server did not answer like a vardune server (404 Not Found)");

  // Answers about a server that the settings no longer name (they changed while it was asked)
  // are dropped; the server named now is answered for.
  deliver(GuiMsg::Account{api::Me{.username = "ada", .guest = std::nullopt}});
  deliver(GuiMsg::ServerInfo{std::string("Not a vardune server"), "https://old.test"});
  deliver(GuiMsg::Account{std::nullopt, "https://old.test"});
  EXPECT_EQ(std::get<std::string>(*s.server_info), "Server did not answer like a vardune server (404 Not Found)");
  EXPECT_EQ(s.account->username, "ada");
  deliver(GuiMsg::ServerInfo{std::string("Not a vardune server"), "https://relay.test"});
  deliver(GuiMsg::Account{std::nullopt, "https://relay.test"});
  EXPECT_EQ(std::get<std::string>(*s.server_info), "Not a vardune server");
  EXPECT_FALSE(s.account.has_value());
}

// After a stop, the tunnel's later Closed, Probe and TunnelPrepared find no view and change
// nothing: no view reappears, no notice is added and the list stays shown.
TEST_F(OtherResultsTest, MessagesForAStoppedTunnelChangeNothing) {
  auto& s = state();
  const auto id = start_http();
  s.stop_tunnel(id);
  deliver(GuiMsg::Tunnel{id, E::Closed{}});
  deliver(GuiMsg::Probe{id, "Nothing is listening on 127.0.0.1:3000 yet"});
  deliver(GuiMsg::TunnelPrepared{id, "x"});
  EXPECT_TRUE(s.tunnels.empty());
  EXPECT_TRUE(s.notices.empty());
  EXPECT_TRUE(s.page.is<Page::Tunnels>());
}

}  // namespace
}  // namespace vardune::gui

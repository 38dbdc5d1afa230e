// The desktop's actions: what they change at once and which jobs they hand on, with the jobs
// kept instead of started.
#include <gtest/gtest.h>

#include "gui/state_fixture.h"

namespace vardune::gui {
namespace {

using testing::StateTest;

using ActionsTest = StateTest;

TEST_F(ActionsTest, StartTunnelShowsItsPageAndHandsOnItsJobs) {
  auto& s = state();
  s.nt_target = "3000";
  const auto id = start_http(3000);
  EXPECT_EQ(s.page, Page{Page::Detail{id}});
  ASSERT_EQ(s.tunnels.size(), 1u);
  const auto& view = s.tunnels.front();
  EXPECT_TRUE(view.status.is<TunnelStatus::Connecting>());
  EXPECT_EQ(view.target, "127.0.0.1:3000");
  EXPECT_EQ(view.started, now);
  EXPECT_EQ(s.nt_target, "3000") << "the form keeps its contents";

  // spawner->all<T>() picks the recorded jobs of one type, so each size check counts one kind of
  // job only.
  auto runs = spawner->all<job::RunTunnel>();
  auto forwards = spawner->all<job::ForwardTunnelEvents>();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(forwards.size(), 1u);
  EXPECT_EQ(runs[0]->id, id);
  EXPECT_EQ(forwards[0]->id, id);
  // The session job is handed the very spec the view shows, so the detail page describes what
  // actually runs.
  EXPECT_EQ(runs[0]->spec, view.spec);
  // The stop flag starts cleared; stop_tunnel and stop_all are what set it.
  EXPECT_FALSE(runs[0]->stop.value());

  // The session's events reach the forwarder's channel.
  runs[0]->events.send(tunnel::TunnelEvent{tunnel::TunnelEvent::Connecting{}});
  // Sending on the run job's channel and then receiving on the forwarder's channel shows that the
  // two jobs hold the two ends of one channel.
  EXPECT_TRUE(forwards[0]->events.try_recv().has_value());
}

// Tunnels and shares draw ids from one counter that starts at 1: the tunnel gets 1, the share 2,
// and the next tunnels 3 and 4. Stopping 4 does not free its id, so the next start gets 5.
TEST_F(ActionsTest, OneCounterForTunnelsAndShares) {
  auto& s = state();
  const auto first = start_http();
  s.connect_share(testing::share_url(), std::nullopt, "127.0.0.1");
  const auto second = start_http();
  const auto third = start_http();
  EXPECT_EQ(first, 1u);
  ASSERT_EQ(s.shares.size(), 1u);
  EXPECT_EQ(s.shares.front().id, 2u);
  EXPECT_EQ(second, 3u);
  EXPECT_EQ(third, 4u) << "the same form twice gives two tunnels";
  s.stop_tunnel(third);
  EXPECT_EQ(start_http(), 5u) << "ids are never reused";
}

// Each case starts two tunnels, shows b, and then stops either b or a. Only stopping the shown
// tunnel leaves its detail page for the list. The stopped tunnel's RunTunnel stop flag is set, the
// other's stays cleared, and only the survivor stays in the list.
TEST_F(ActionsTest, StopTunnelSignalsItAndLeavesOnlyItsOwnPage) {
  struct Case {
    bool stop_shown;
    const char* why;
  };
  const Case cases[] = {{true, "the shown tunnel: back to the list"}, {false, "another tunnel: the page stays"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Clearing the recorded jobs per case keeps runs[0] and runs[1] pointing at this case's a and
    // b.
    spawner->jobs.clear();
    auto& s = state();
    const auto a = start_http();
    const auto b = start_http();
    const auto runs = spawner->all<job::RunTunnel>();
    s.page = Page::Detail{b};
    s.stop_tunnel(c.stop_shown ? b : a);
    EXPECT_EQ(s.page, c.stop_shown ? Page{Page::Tunnels{}} : Page{Page::Detail{b}});
    // runs[0] belongs to a and runs[1] to b. So when b is stopped, runs[0] stays false and runs[1]
    // becomes true, and the other way round when a is stopped.
    EXPECT_EQ(runs[0]->stop.value(), !c.stop_shown);
    EXPECT_EQ(runs[1]->stop.value(), c.stop_shown);
    ASSERT_EQ(s.tunnels.size(), 1u);
    EXPECT_EQ(s.tunnels.front().id, c.stop_shown ? a : b);
    // The survivor is removed by hand so the next case begins with an empty tunnel list.
    s.tunnels.clear();
  }
}

// A link that does not parse leaves the form as typed, shows the parser's message and queues
// nothing. An accepted link clears link, error and port, adds a Connecting share, and queues one
// JoinShare together with one ForwardShareEvents.
TEST_F(ActionsTest, ConnectShare) {
  auto& s = state();
  s.connect_port = "4000";
  s.connect_share("not a link", 4000, "127.0.0.1");
  EXPECT_EQ(s.connect_link, "not a link") << "what was typed stays in the form";
  EXPECT_EQ(s.connect_error, "The share code must be alphanumeric");
  EXPECT_EQ(s.connect_port, "4000");
  EXPECT_TRUE(s.shares.empty());
  EXPECT_TRUE(spawner->jobs.empty());

  s.connect_share(testing::share_url(), 4000, "127.0.0.1");
  EXPECT_EQ(s.connect_link, "");
  EXPECT_EQ(s.connect_error, std::nullopt);
  // After a successful Connect the port field goes back to empty instead of keeping 4000.
  EXPECT_EQ(s.connect_port, std::nullopt);
  ASSERT_EQ(s.shares.size(), 1u);
  EXPECT_EQ(s.shares.front().code, testing::kShareCode);
  EXPECT_EQ(s.shares.front().server, testing::kServer);
  EXPECT_TRUE(s.shares.front().status.is<ShareStatus::Connecting>());
  auto joins = spawner->all<job::JoinShare>();
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0]->link, testing::share_url());
  EXPECT_EQ(joins[0]->port, 4000);
  EXPECT_EQ(joins[0]->bind, "127.0.0.1");
  EXPECT_EQ(spawner->all<job::ForwardShareEvents>().size(), 1u);

  // The same code again, written as a bare code: the same share.
  s.connect_link = "typed";
  // The bare code with no port still matches the existing share by its code. So no second
  // JoinShare is queued; the form is emptied and a plain, non-error notice says so.
  s.connect_share(testing::kShareCode, std::nullopt, "127.0.0.1");
  EXPECT_EQ(s.shares.size(), 1u);
  EXPECT_EQ(s.connect_link, "") << "the form is cleared";
  EXPECT_EQ(notice_texts(), std::vector<std::string>{"That share is already connected"});
  EXPECT_EQ(spawner->all<job::JoinShare>().size(), 1u);

  // Newer shares go first; stopping one signals it.
  s.connect_share(testing::share_url("other-abcdefghijklmnopqrstuvwxyz"), std::nullopt, "127.0.0.1");
  // New shares are inserted at the front, so back() is the first share joined, and its join job is
  // joins[0].
  ASSERT_EQ(s.shares.size(), 2u);
  EXPECT_EQ(s.shares.front().code, "other-abcdefghijklmnopqrstuvwxyz");
  s.page = Page::Connect{};
  // Stopping a share while the Connect page is shown leaves the page alone, unlike stopping the
  // shown tunnel.
  s.stop_share(s.shares.back().id);
  EXPECT_TRUE(spawner->all<job::JoinShare>()[0]->stop.value());
  EXPECT_EQ(s.shares.size(), 1u);
  EXPECT_TRUE(s.page.is<Page::Connect>());
}

// open_link sorts a handed-over link by kind and contacts nothing. Invites go to the list with a
// pending confirmation, share links go to the Connect page with a pending card, and anything else
// is taken as a typed share code that fails on the form. A link whose server is refused leaves
// nothing pending; the refusal appears on the form or as an error notice.
TEST_F(ActionsTest, HandedOverLinks) {
  struct Case {
    std::string link;
    const char* want_page;
    bool want_invite;
    bool want_share_card;
    std::optional<std::string> want_error;  // on the connect form, or as an error notice
    const char* why;
  };
  // The refusal message names the host that would really be contacted, which is the part after
  // "@", not the host-like text in front of it.
  const std::string user_name =
      "The server in that link carries a user name before \"@\": it would connect to 127.0.0.1:46031. No vardune "
      "server needs one, so the link is refused";
  const Case cases[] = {
      {"vardune://invite/tok-1?server=https%3A%2F%2Fevil.test", "list", true, false, std::nullopt,
       "an invite waits for the user's confirmation"},
      {"https://evil.test/@vardune/invite/tok-1", "list", true, false, std::nullopt, "an invite as a web link"},
      {testing::share_url(), "connect", false, true, std::nullopt, "a share link waits for the user's Join"},
      {"vardune://connect/" + testing::kShareCode + "?server=http%3A%2F%2F127.0.0.1%3A46031", "connect", false, true,
       std::nullopt, "so does one of the link handler"},
      {"garbage", "connect", false, false, "That share code is too short",
       "anything else is taken for a share and fails on the form"},
      {"vardune://invite/tok-1?server=http%3A%2F%2Frelay.example.com-login%40127.0.0.1%3A46031", "list", false, false,
       user_name, "an invite whose server hides its host behind a user name"},
      {"http://relay.example.com-login@127.0.0.1:46031/@vardune/connect/" + testing::kShareCode, "connect", false,
       false, user_name, "a share link whose server does"},
      {"vardune://invite/tok-1?server=ftp%3A%2F%2F127.0.0.1%3A46031", "list", false, false,
       "The server in that link is not an http(s) address", "an invite whose server is not http(s)"},
      {"vardune://invite/tok-1?server=HTTPS%3A%2F%2Fevil.test", "list", true, false, std::nullopt,
       "an invite whose server's scheme is in capitals"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Every field open_link might set is reset and the page is set to Settings. Reaching "list" or
    // "connect" therefore proves open_link chose the page.
    spawner->jobs.clear();
    auto& s = state();
    s.shares.clear();
    s.notices.clear();
    s.pending_invite.reset();
    s.pending_share.reset();
    s.connect_error.reset();
    s.page = Page::Settings{};
    s.open_link(c.link);
    EXPECT_EQ(s.page.is<Page::Tunnels>() ? "list" : s.page.is<Page::Connect>() ? "connect" : "?",
              std::string(c.want_page));
    EXPECT_EQ(s.pending_invite.has_value(), c.want_invite);
    EXPECT_EQ(s.pending_share.has_value(), c.want_share_card);
    // An error lands on the form only when the link ended on the Connect page. Otherwise, as for
    // invites, it arrives as exactly one error notice.
    if (c.want_error && s.page.is<Page::Connect>()) {
      EXPECT_EQ(s.connect_error, c.want_error);
      EXPECT_EQ(s.connect_link, c.link) << "the link stays on the form with its error";
    } else if (c.want_error) {
      ASSERT_EQ(s.notices.size(), 1u);
      EXPECT_EQ(s.notices[0].text, *c.want_error);
      EXPECT_TRUE(s.notices[0].error);
    }
    // No case may add a share or a job; joining waits for confirm_share or confirm_invite.
    EXPECT_TRUE(s.shares.empty()) << "nothing is joined by itself";
    EXPECT_TRUE(spawner->jobs.empty()) << "nothing is contacted by itself";
  }
}

// A share link from outside (the link handler, a hand-over, `vardune gui LINK`) names a server and
// a code that any web page can choose: it joins only on the card's Join, and on the port the card
// showed, never on the one the server would name.
TEST_F(ActionsTest, AShareLinkFromOutsideJoinsOnlyOnTheCardsPort) {
  auto& s = state();
  // As relays make codes: the share's name, "-" and 25 characters.
  const std::string link = "vardune://connect/demo-abcdefghijklmnopqrstuvwxy?server=http%3A%2F%2F127.0.0.1%3A46031";
  // The card's prompt names the share by the part of the code before "-" and the server by its
  // decoded host and port. The card also proposes port "4000" itself.
  s.open_link(link);
  ASSERT_TRUE(s.pending_share.has_value());
  EXPECT_EQ(s.share_prompt(), "Join the share demo on 127.0.0.1:46031?");
  EXPECT_EQ(s.pending_share->port, "4000") << "the card offers a port of its own";
  // Dismissing clears the card, so the confirm_share that follows has nothing to act on and queues
  // nothing.
  s.dismiss_share();
  EXPECT_FALSE(s.pending_share.has_value());
  s.confirm_share(4000);
  EXPECT_TRUE(spawner->jobs.empty()) << "Cancel changes nothing";
  EXPECT_TRUE(s.shares.empty());

  // The form field is filled first to show that confirming a card never touches connect_link,
  // whereas a Connect from the form would empty it.
  s.connect_link = "typed";
  s.open_link(link);
  // The port given to confirm_share (4100) is the one used, and the server is the one decoded from
  // the link's query.
  s.confirm_share(4100);
  EXPECT_FALSE(s.pending_share.has_value());
  const auto joins = spawner->all<job::JoinShare>();
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0]->port, 4100);
  EXPECT_EQ(joins[0]->server, "http://127.0.0.1:46031") << "the server the card named";
  EXPECT_EQ(joins[0]->bind, "127.0.0.1");
  ASSERT_EQ(s.shares.size(), 1u);
  EXPECT_EQ(s.shares[0].server, "http://127.0.0.1:46031");
  EXPECT_EQ(s.connect_link, "typed") << "the form is not the card";
  EXPECT_TRUE(s.page.is<Page::Connect>());

  // A later link replaces the one still waiting.
  s.open_link(testing::share_url("first-abcdefghijklmnopqrstuvwxyz"));
  // Only one card waits at a time: the second open_link overwrites the first instead of queueing
  // both.
  s.open_link(testing::share_url("second-abcdefghijklmnopqrstuvwxyz"));
  ASSERT_TRUE(s.pending_share.has_value());
  EXPECT_EQ(s.pending_share->share.code, "second-abcdefghijklmnopqrstuvwxyz");
}

// The invite prompt names only the host and port of the server that would be contacted; the
// "?host=..." tail inside the first server value is not shown. A dismissed invite cannot be
// confirmed. A confirmed one queues one JoinInvite with the decoded server and token, then clears
// the pending invite.
TEST_F(ActionsTest, InviteLinksOnlyAfterConfirmation) {
  auto& s = state();
  s.open_link("vardune://invite/tok-0?server=http%3A%2F%2F127.0.0.1%3A46031%3Fhost%3Drelay.example.com");
  EXPECT_EQ(s.invite_prompt(), "Link this device to 127.0.0.1:46031?") << "the host that is contacted, alone";
  // A second invite link replaces the first pending one, as the prompt now names other.test:8443.
  s.open_link("vardune://invite/tok-1?server=https%3A%2F%2Fother.test%3A8443");
  EXPECT_EQ(s.invite_prompt(), "Link this device to other.test:8443?");
  s.dismiss_invite();
  EXPECT_FALSE(s.pending_invite.has_value());
  s.confirm_invite();
  EXPECT_TRUE(spawner->jobs.empty());

  s.open_link("vardune://invite/tok-2?server=https%3A%2F%2Fother.test%3A8443");
  s.confirm_invite();
  auto joins = spawner->all<job::JoinInvite>();
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0]->invite, (auth::InviteLink{"https://other.test:8443", "tok-2"}));
  EXPECT_FALSE(s.pending_invite.has_value());
}

// Starting a browser login sets the stop flag of the login still running, so only the newest one
// can link the device. Each login queues its own ForwardLoginEvents. cancel_device_login stops the
// current login, forgets its stop handle and returns to the form.
TEST_F(ActionsTest, ASecondBrowserLoginStopsTheFirst) {
  auto& s = state();
  s.start_device_login("https://relay.test", true);
  s.start_device_login("https://relay.test", false);
  auto logins = spawner->all<job::DeviceLogin>();
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_TRUE(logins[0]->stop.value()) << "an abandoned login must not link the device later";
  EXPECT_FALSE(logins[1]->stop.value());
  // The first login was started with true as its second argument, and its job carries that as
  // accept_invalid_certs.
  EXPECT_TRUE(logins[0]->accept_invalid_certs);
  EXPECT_EQ(spawner->all<job::ForwardLoginEvents>().size(), 2u);
  EXPECT_TRUE(s.login_state.is<LoginState::Contacting>());

  s.cancel_device_login();
  EXPECT_TRUE(logins[1]->stop.value());
  EXPECT_FALSE(s.login_stop.has_value());
  EXPECT_TRUE(s.login_state.is<LoginState::Form>());
}

// After reload_config and refresh_server_info, a ServerInfo job is queued only when the settings
// name a server, and a Whoami job only when they also hold a device token. Anything not asked for
// is cleared at once, while asked-for values keep their old contents until an answer replaces
// them.
TEST_F(ActionsTest, RefreshesFollowTheSettings) {
  struct Case {
    const char* config;
    std::size_t want_info_jobs;
    std::size_t want_account_jobs;
    const char* why;
  };
  const Case cases[] = {
      {kLinkedConfig, 1, 1, "linked: both asked"},
      {R"({"server_url": "https://relay.test"})", 1, 0, "no token: the account is cleared"},
      {R"({"device_token": "tok"})", 0, 0, "no server: both cleared"},
      {"{ broken", 0, 0, "unreadable settings count as the defaults"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto& s = state();
    // The file is written before the reload so that reload_config reads this case's settings.
    home.write_config(c.config);
    spawner->jobs.clear();
    s.account = api::Me{.username = "old", .guest = std::nullopt};
    s.server_info = std::string("old");
    s.reload_config();
    s.refresh_server_info();
    EXPECT_EQ(spawner->all<job::ServerInfo>().size(), c.want_info_jobs);
    EXPECT_EQ(spawner->all<job::Whoami>().size(), c.want_account_jobs);
    EXPECT_EQ(s.account.has_value(), c.want_account_jobs == 1) << "kept until the answer replaces it";
    EXPECT_EQ(s.server_info.has_value(), c.want_info_jobs == 1);
  }
}

// A fresh state takes the login server and the certificate choice from the stored file. It opens
// on the tunnel list, numbers ids from 1 and keeps port scanning off.
TEST_F(ActionsTest, StartsFromTheStoredSettings) {
  home.write_config(R"({"server_url": "https://relay.test", "accept_invalid_certs": true})");
  auto& s = state();
  EXPECT_EQ(s.login_server, "https://relay.test");
  EXPECT_TRUE(s.login_accept_invalid);
  EXPECT_TRUE(s.page.is<Page::Tunnels>());
  EXPECT_EQ(s.next_id, 1u);
  EXPECT_FALSE(s.scan_enabled->load());
}

// stop_all sets the stop flag of the tunnel session, the share join and the browser login, one of
// each started here.
TEST_F(ActionsTest, StopAllSignalsEverything) {
  auto& s = state();
  start_http();
  s.connect_share(testing::share_url(), std::nullopt, "127.0.0.1");
  s.start_device_login("https://relay.test", false);
  s.stop_all();
  EXPECT_TRUE(spawner->all<job::RunTunnel>()[0]->stop.value());
  EXPECT_TRUE(spawner->all<job::JoinShare>()[0]->stop.value());
  EXPECT_TRUE(spawner->all<job::DeviceLogin>()[0]->stop.value());
}

}  // namespace
}  // namespace vardune::gui

namespace vardune::gui {
namespace {

using NoticesTest = testing::StateTest;
using namespace std::chrono_literals;

// expire_notices drops a notice once its age is more than 3 s, or more than 8 s if it offers
// Reopen. Age is measured against the fixture's clock, so a notice stamped after now has a
// negative age and stays. Survivors keep their insertion order.
TEST_F(NoticesTest, ExpireAfterTheirLifetime) {
  struct Case {
    std::chrono::milliseconds age;
    bool reopen;
    bool kept;
    const char* why;
  };
  const Case cases[] = {
      {3000ms, false, true, "exactly 3 s is not yet more than 3 s"},
      {3001ms, false, false, "a plain notice lives 3 s"},
      {8000ms, true, true, "one with Reopen lives 8 s"},
      {8001ms, true, false, "and no longer"},
      {-5000ms, false, true, "a notice from the future stays"},
  };
  auto& s = state();
  for (const auto& c : cases) {
    // Each notice is stamped now minus its age; for example, the 3001 ms case lies 1 ms past the
    // plain limit.
    s.notices.push_back(Notice{.reopen = c.reopen ? std::optional(Notice::Reopen{}) : std::nullopt,
                               .text = c.why,
                               .created = now - c.age,
                               .error = false});
  }
  s.expire_notices();
  std::vector<std::string> kept;
  for (const auto& n : s.notices) kept.push_back(n.text);
  std::vector<std::string> want;
  for (const auto& c : cases) {
    if (c.kept) want.push_back(c.why);
  }
  EXPECT_EQ(kept, want) << "the rest keep their order";
}

// Stopping with Reopen returns to the list and leaves a notice that remembers the tunnel's kind.
// Clicking that notice starts a new tunnel with the same spec and shows its page. The stop notice
// names the tunnel by its target until a grant arrives, and by the relay's id after that.
TEST_F(NoticesTest, StopOffersReopenAndReopenStartsTheSameTunnel) {
  auto& s = state();
  const auto id = start_http(3000);
  s.stop_tunnel_with_reopen(id);
  ASSERT_EQ(s.notices.size(), 1u);
  EXPECT_EQ(s.notices[0].text, "127.0.0.1:3000 stopped") << "no grant yet: named by its target";
  ASSERT_TRUE(s.notices[0].reopen);
  EXPECT_EQ(s.notices[0].reopen->kind, TunnelKind::kHttp);
  EXPECT_TRUE(s.page.is<Page::Tunnels>());

  s.push_notice("plain");
  // Index 1 is the plain notice pushed second; clicking it only removes it and starts nothing.
  s.click_notice(1);
  EXPECT_EQ(s.notices.size(), 1u) << "a click removes a plain notice";
  EXPECT_TRUE(s.tunnels.empty());

  // Clicking the Reopen notice removes it and starts a tunnel under a new id whose spec equals the
  // first RunTunnel's spec.
  s.click_notice(0);
  EXPECT_TRUE(s.notices.empty());
  ASSERT_EQ(s.tunnels.size(), 1u);
  EXPECT_EQ(s.tunnels[0].spec, spawner->all<job::RunTunnel>()[0]->spec);
  EXPECT_EQ(s.page, Page{Page::Detail{s.tunnels[0].id}});

  // An Online grant with id "t9" is what makes the next stop notice use the relay's id.
  deliver(GuiMsg::Tunnel{s.tunnels[0].id, tunnel::TunnelEvent::Online{{.id = "t9"}}});
  s.stop_tunnel_with_reopen(s.tunnels[0].id);
  EXPECT_EQ(s.notices.back().text, "t9 stopped") << "granted: named by the relay's id";
  s.click_notice(7);  // past the end: nothing
  EXPECT_EQ(s.notices.size(), 2u);
}

// copied_recently is true from the click until 1600 ms have passed, with 1600 itself already
// false. A copied_at later than now counts as just clicked, and no click at all reads false.
TEST_F(NoticesTest, CopiedReadsFor1600Milliseconds) {
  struct Case {
    std::optional<std::chrono::milliseconds> since_click;
    bool want;
    const char* why;
  };
  const Case cases[] = {
      {std::nullopt, false, "never clicked"},
      {0ms, true, "just clicked"},
      {1599ms, true, "still within 1.6 s"},
      {1600ms, false, "1.6 s later it reads Copy again"},
      {-3000ms, true, "a click ahead of now counts as now"},
  };
  const auto id = start_http();
  // The loop rewrites copied_at on this one view and asks again each time; nothing is added to the
  // tunnel list in between.
  auto& view = *state().find_tunnel(id);
  for (const auto& c : cases) {
    view.copied_at = c.since_click ? std::optional(now - *c.since_click) : std::nullopt;
    EXPECT_EQ(state().copied_recently(view), c.want) << c.why;
  }
}

}  // namespace
}  // namespace vardune::gui

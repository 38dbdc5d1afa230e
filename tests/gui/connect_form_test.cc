/*
 * Checks the connect page's form logic and the share cards it drives. connect_submit turns the raw
 * link and the optional port text into either a ConnectRequest or an error message. submit_connect
 * and join_from_card apply that outcome to the shared state and start a JoinShare job through the
 * fixture's spawner. Delivered share events then change what the card shows. The page tests run on
 * StateTest's state, spawner, now and deliver, so each assertion reads back what the state or the
 * spawner recorded after a call.
 */
#include "gui/pages/connect_form.h"

#include <gtest/gtest.h>

#include "state_fixture.h"

namespace vardune::gui::testing {
namespace {

using C = connect::ConnectEvent;

// Each case pairs raw inputs with either the expected request or the exact error text. A nullopt
// port stands for a form whose port field is hidden, and it skips the port check. An empty link is
// reported before the port is looked at. A leading "vardune connect " and surrounding blanks are
// stripped, but "vardune connect" glued straight onto the link is passed on unchanged.
TEST(ConnectForm, SubmitTrimsTheLinkAndChecksThePortFieldWhenShown) {
  const std::string link = share_url();
  struct Case {
    std::string link;
    std::optional<std::string> port;
    std::variant<ConnectRequest, std::string> outcome;
    const char* why;
  } cases[] = {
      {"  " + link + "\n", std::nullopt, ConnectRequest{link, std::nullopt}, "no port field"},
      {link, "4000", ConnectRequest{link, 4000}, "a port"},
      {link, " 4000 ", ConnectRequest{link, 4000}, "blanks around the port"},
      {link, "+4000", ConnectRequest{link, 4000}, "a leading plus"},
      {link, "65535", ConnectRequest{link, 65535}, "the largest port"},
      {"", std::nullopt, "Paste a share link first", "no link"},
      {"   ", "4000", "Paste a share link first", "a blank link with a good port"},
      {"", "0", "Paste a share link first", "an empty link is reported before a bad port"},
      {"vardune connect " + link, std::nullopt, ConnectRequest{link, std::nullopt},
       "the share text that the detail page copies"},
      {" vardune connect   " + link + " \n", "4000", ConnectRequest{link, 4000}, "the share text with blanks around"},
      {"vardune connect ", std::nullopt, "Paste a share link first", "the command without a link"},
      {"vardune connect" + link, std::nullopt, ConnectRequest{"vardune connect" + link, std::nullopt},
       "not the share text: left for the link check to refuse"},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_submit(c.link, c.port), c.outcome) << c.why;

  // Each of these texts gets the same range message: 0 and 65536 fall outside 1..65535, and a bare
  // sign, letters, hex and blank text are not numbers. An empty string is refused here, while a
  // nullopt port is not.
  for (const char* bad : {"0", "65536", "-1", "+", "40a0", "", "  ", "0x10"}) {
    EXPECT_EQ(connect_submit(link, std::string(bad)),
              (std::variant<ConnectRequest, std::string>("The local port must be a number between 1 and 65535")))
        << "port \"" << bad << "\"";
  }
}

class ConnectPage : public StateTest {};

TEST_F(ConnectPage, ASubmitJoinsOnLoopbackAndEmptiesTheForm) {
  auto& s = state();
  s.connect_link = " " + share_url() + " ";
  s.connect_port = "+4100";
  s.connect_error = "old";
  submit_connect(s);
  const auto joins = spawner->all<job::JoinShare>();
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0]->link, share_url());
  EXPECT_EQ(joins[0]->port, 4100);
  EXPECT_EQ(joins[0]->bind, "127.0.0.1");
  EXPECT_EQ(s.connect_link, "");
  EXPECT_FALSE(s.connect_error || s.connect_port);
}

// On a port error the message lands in connect_error and no job starts. Both fields keep what the
// user typed so it can be corrected.
TEST_F(ConnectPage, AFormErrorStartsNothingAndKeepsTheFields) {
  auto& s = state();
  s.connect_link = share_url();
  s.connect_port = "99999";
  submit_connect(s);
  EXPECT_EQ(s.connect_error, "The local port must be a number between 1 and 65535");
  EXPECT_EQ(s.connect_port, "99999");
  EXPECT_EQ(s.connect_link, share_url());
  EXPECT_TRUE(spawner->all<job::JoinShare>().empty());
}

// open_link parks the link as a pending share card, whose port the test edits before joining. A
// valid port joins once at that port and removes the card. An invalid one starts nothing and
// leaves the card with the range message and the typed port unchanged.
TEST_F(ConnectPage, TheCardOfAShareFromOutsideJoinsAtItsPortOrSaysWhatIsWrong) {
  const struct {
    std::string port;
    std::optional<std::uint16_t> joined_at;
    const char* why;
  } cases[] = {
      {"4000", 4000, "the port the card offers"},
      {" +4100 ", 4100, "changed, with blanks and a plus"},
      {"0", std::nullopt, "no port"},
      {"65536", std::nullopt, "too large"},
      {"", std::nullopt, "emptied"},
      {"40a0", std::nullopt, "not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The jobs, the share list and the card are reset for each case, so each join is counted on
    // its own.
    spawner->jobs.clear();
    auto& s = state();
    s.shares.clear();
    s.open_link(share_url());
    ASSERT_TRUE(s.pending_share.has_value());
    s.pending_share->port = c.port;
    join_from_card(s);
    const auto joins = spawner->all<job::JoinShare>();
    if (c.joined_at) {
      ASSERT_EQ(joins.size(), 1u);
      EXPECT_EQ(joins[0]->port, c.joined_at);
      EXPECT_FALSE(s.pending_share.has_value()) << "the card goes once joined";
    } else {
      EXPECT_TRUE(joins.empty());
      ASSERT_TRUE(s.pending_share.has_value()) << "the card stays with its error";
      EXPECT_EQ(s.pending_share->error, "The local port must be a number between 1 and 65535");
      EXPECT_EQ(s.pending_share->port, c.port);
    }
    s.pending_share.reset();
  }
}

// Connects a share, then moves the clock 70 seconds so the origin line reads "1m ago", counting
// from the share's creation.
TEST_F(ConnectPage, TheCardFollowsTheShareThroughItsStates) {
  auto& s = state();
  s.connect_share(share_url(), std::nullopt, "127.0.0.1");
  const auto id = s.shares[0].id;
  const ShareView& share = s.shares[0];
  now += std::chrono::seconds(70);
  EXPECT_EQ(share_origin_line(share, now), "relay.test · 1m ago");
  EXPECT_EQ(share_warning(share), std::nullopt) << "connecting";

  struct Step {
    C event;
    std::optional<std::string> warning;
    const char* why;
  } steps[] = {
      {C::Forwarding{"127.0.0.1", 4000, "db", false}, "The owner is offline right now.", "owner away"},
      {C::Forwarding{"127.0.0.1", 4000, "db", true}, std::nullopt, "owner back"},
      {C::Reconnecting{"timed out", 2}, "Connection lost, retrying in 2s (timed out)", "lost with a reason"},
      {C::Reconnecting{std::nullopt, 2}, "Connection lost, reconnecting...", "lost without one"},
  };
  // Events reach the share by id through deliver, so the view is looked up again at each step. A
  // Forwarding whose last flag is false gives the owner-offline warning. A Reconnecting event
  // keeps the last forward, still "Port 4000", and its warning gives the retry seconds and the
  // reason when there is one.
  for (auto& step : steps) {
    deliver(GuiMsg::Share{id, step.event});
    ASSERT_TRUE(s.find_share(id)) << step.why;
    EXPECT_EQ(share_warning(*s.find_share(id)), step.warning) << step.why;
    ASSERT_TRUE(s.find_share(id)->forward) << step.why << ": the forwarding stays while reconnecting";
    EXPECT_EQ(share_port_text(*s.find_share(id)->forward), "Port 4000");
  }
}

}  // namespace
}  // namespace vardune::gui::testing

/*
 * Checks the link page's submit, mode switch and labels against the AppState of the StateTest
 * fixture, whose spawner records each job it is given. Each test fills the login texts, calls
 * submit_link_form or switch_link_mode, and then reads the login state and the recorded
 * LinkWithKey or DeviceLogin jobs. In key mode both texts must be non-blank and are trimmed before
 * they reach the job; in browser mode only the server is needed.
 */
#include "gui/pages/link_device.h"

#include <gtest/gtest.h>

#include "state_fixture.h"

namespace vardune::gui::testing {
namespace {

class LinkPage : public StateTest {};

TEST_F(LinkPage, SubmitNeedsItsTextsAndStartsTheModesJob) {
  struct Case {
    bool with_key;
    const char* server;
    const char* key;
    LoginState state;
    std::size_t key_jobs, logins;
    const char* why;
  } cases[] = {
      {true, " https://relay.test ", " k-1 ", LoginState::Contacting{}, 1, 0, "both texts"},
      {true, "https://relay.test", "  ", LoginState::Failed{"Enter the server URL and the API key"}, 0, 0, "no key"},
      {true, "", "k-1", LoginState::Failed{"Enter the server URL and the API key"}, 0, 0, "no server"},
      {false, "relay.test", "", LoginState::Contacting{}, 0, 1, "the browser needs no key"},
      {false, " \t ", "k-1", LoginState::Failed{"Enter the URL of your vardune server"}, 0, 0, "blank server"},
  };
  for (const auto& c : cases) {
    // The fixture's spawner is shared by every case, so the previous case's jobs are cleared
    // first; otherwise the size checks would count them.
    spawner->jobs.clear();
    auto& s = state();
    // Starting from a Failed state shows that a refused submit writes its own message and an
    // accepted one moves the state to Contacting.
    s.login_state = LoginState::Failed{"earlier"};
    s.login_with_key = c.with_key;
    s.login_server = c.server;
    s.login_key = c.key;
    s.login_accept_invalid = true;
    submit_link_form(s);
    EXPECT_EQ(s.login_state, c.state) << c.why;
    const auto keys = spawner->all<job::LinkWithKey>();
    const auto logins = spawner->all<job::DeviceLogin>();
    ASSERT_EQ(keys.size(), c.key_jobs) << c.why;
    ASSERT_EQ(logins.size(), c.logins) << c.why;
    if (!keys.empty()) {
      EXPECT_EQ(keys[0]->server, "https://relay.test") << "trimmed";
      EXPECT_EQ(keys[0]->key, "k-1") << "trimmed";
      EXPECT_TRUE(keys[0]->accept_invalid_certs);
    }
    if (!logins.empty()) {
      // The browser login gets the server as typed, with no scheme added.
      EXPECT_EQ(logins[0]->server, "relay.test");
      EXPECT_TRUE(logins[0]->accept_invalid_certs);
    }
    EXPECT_EQ(s.login_server, c.server) << "a submit changes no text";
  }
}

TEST_F(LinkPage, ASecondBrowserLoginStopsTheFirst) {
  auto& s = state();
  s.login_server = "https://relay.test";
  // The key mode is left at its default, which is the browser mode, so both submits start a
  // DeviceLogin.
  submit_link_form(s);
  submit_link_form(s);
  const auto logins = spawner->all<job::DeviceLogin>();
  ASSERT_EQ(logins.size(), 2u);
  // Each job carries a stop flag, read through value(); starting the second login sets the first
  // one's flag and leaves its own unset.
  EXPECT_TRUE(logins[0]->stop.value()) << "the replaced login is told to stop";
  EXPECT_FALSE(logins[1]->stop.value());
}

TEST_F(LinkPage, SwitchingModesDropsTheErrorAndKeepsTheTexts) {
  auto& s = state();
  s.login_server = "https://relay.test";
  s.login_key = "k";
  s.login_state = LoginState::Failed{"bad key"};
  EXPECT_EQ(link_button_text(s.login_with_key), "Continue");
  EXPECT_EQ(link_switch_text(s.login_with_key), "Use an API key instead");
  switch_link_mode(s);
  EXPECT_TRUE(s.login_with_key);
  EXPECT_EQ(s.login_state, LoginState(LoginState::Form{}));
  EXPECT_EQ(s.login_server, "https://relay.test");
  EXPECT_EQ(s.login_key, "k");
  EXPECT_EQ(link_button_text(s.login_with_key), "Link with key");
  EXPECT_EQ(link_switch_text(s.login_with_key), "Approve in the browser instead");
}

}  // namespace
}  // namespace vardune::gui::testing

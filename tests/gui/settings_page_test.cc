/*
 * Tests the settings page's texts and actions. Pure functions turn the settings, the
 * VARDUNE_SERVER override and the last /info answer into a link badge and a server line. Page
 * actions on the GUI state start update checks and installs, unlink the device, save the
 * certificate switch and write the autostart entry. The SettingsPage fixture builds on StateTest,
 * whose spawner records started jobs and whose deliver feeds messages back. Each action is
 * therefore checked by the jobs it starts, the notices it leaves and what ends up in config.json.
 */
#include "gui/pages/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "state_fixture.h"

namespace vardune::gui::testing {
namespace {

using vardune::testing::SettingsHome;

// A badge needs a server, from the settings or the override. A device token then makes it a green
// Linked, and no token an amber Not linked; with a token but no server there is no badge at all.
TEST(SettingsTexts, BadgeFollowsTokenAndServer) {
  SettingsHome home;
  struct Case {
    std::optional<std::string> server_url, token, env_server;
    std::optional<std::string> badge;
    const char* why;
  } cases[] = {
      {"https://relay.test", "tok", {}, "Linked", "linked"},
      {"https://relay.test", {}, {}, "Not linked", "unlinked"},
      {{}, {}, "https://env.test", "Not linked", "the override names a server"},
      {{}, "tok", {}, {}, "no server: no badge"},
  };
  for (const auto& c : cases) {
    // Set on every pass, so no case inherits the previous case's override, and cases without one
    // get none.
    home.set("VARDUNE_SERVER", c.env_server);
    config::Config config{.server_url = c.server_url, .device_token = c.token};
    const auto badge = link_badge(config);
    EXPECT_EQ(badge ? std::optional<std::string>(badge->text) : std::nullopt, c.badge) << c.why;
    // Linked must be green and Not linked amber.
    if (badge) { EXPECT_EQ(badge->tone, *c.badge == "Linked" ? Tone::kGreen : Tone::kAmber) << c.why; }
  }
}

// Settings saved before servers with a user name before "@" were refused may still hold one. The
// window never sends the token there, so the device is not shown as linked (it was, in green,
// beside the red refusal), and the line says what the refusal says with the step that replaces
// the server, whatever the last answer to /info was: nothing was sent, so not "Not reachable".
// A full stop ends the refusal: the card wraps both, and they ran into one another.
TEST(SettingsTexts, ARefusedServerIsNeverLinkedAndItsLineSaysWhatReplacesIt) {
  SettingsHome home;
  // The refusal ends in a newline, and each expected line appends the step that matches where the
  // URL came from: the settings or the override.
  const std::string refusal =
      "That URL carries a user name before \"@\": it would connect to relay.test. No vardune server needs one, so "
      "the URL is refused.\n";
  struct Case {
    std::optional<std::string> server_url, env_server;
    std::optional<std::string> badge;
    std::optional<std::string> line;  // nothing: the line follows /info
    const char* why;
  } cases[] = {
      {"http://u@relay.test", {}, {},
       refusal + "It comes from the settings: replace it with `vardune config set server-url <url>`", "stored"},
      {"https://relay.test", "http://u@relay.test", {},
       refusal + "It comes from VARDUNE_SERVER: set that to your server's URL, or unset it",
       "the override is the server contacted"},
      {"http://u@relay.test", "https://env.test", "Linked", {}, "a good override hides the stored one"},
  };
  // A pending, a failed and an answered /info: a refused server must give the same line after each
  // of them.
  const std::optional<std::variant<api::ServerInfo, std::string>> answers[] = {
      std::nullopt, std::string("connection refused"), api::ServerInfo{"relayd", "1.2.0", "relay.test"}};
  for (const auto& c : cases) {
    home.set("VARDUNE_SERVER", c.env_server);
    const config::Config config{.server_url = c.server_url, .device_token = "tok"};
    const auto badge = link_badge(config);
    EXPECT_EQ(badge ? std::optional<std::string>(badge->text) : std::nullopt, c.badge) << c.why;
    for (const auto& info : answers) {
      const auto line = server_info_line(config, info);
      // For cases without a fixed line, the text must equal what the same answer gives with empty
      // settings, which is the ordinary /info line.
      EXPECT_EQ(line.text, c.line.value_or(server_info_line({}, info).text)) << c.why;
      if (c.line) { EXPECT_EQ(line.tone, Tone::kRed) << c.why; }
    }
  }
}

// A pending check reads Checking... A failure is prefixed with Not reachable in red. An answer
// lists the server's name, version and tunnel domain in the label tone.
TEST(SettingsTexts, ServerInfoAccountAndForgeLines) {
  SettingsHome home;
  const config::Config config{.server_url = "https://relay.test"};
  EXPECT_EQ(server_info_line(config, std::nullopt).text, "Checking...");
  const auto failed = server_info_line(config, std::string("connection refused"));
  EXPECT_EQ(failed.text, "Not reachable: connection refused");
  EXPECT_EQ(failed.tone, Tone::kRed);
  const auto known = server_info_line(config, api::ServerInfo{"relayd", "1.2.0", "relay.test"});
  EXPECT_EQ(known.text, "relayd 1.2.0 · tunnels under relay.test");
  EXPECT_EQ(known.tone, Tone::kLabel);

  EXPECT_EQ(signed_in_line({.username = "ana"}), "Signed in as ana");
  // For a guest, the guest's name leads and the account's name follows in brackets.
  EXPECT_EQ(signed_in_line({.username = "ana", .guest = "bo"}), "Signed in as bo (guest of ana)");

  // Both links are built on the forge base given, with the documentation at a fixed path inside
  // the repository.
  EXPECT_EQ(documentation_url("https://forge.test"), "https://forge.test/kembro/vardune/blob/main/docs/cli.md");
  EXPECT_EQ(repository_url("https://forge.test"), "https://forge.test/kembro/vardune");
}

class SettingsPage : public StateTest {
 protected:
  // Reads the saved settings from the XDG config folder as raw text, so tests can see exactly what
  // reached disk.
  std::string config_file() {
    std::ifstream in(std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "vardune" / "config.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

// The line goes from Checking to Up to date, then to an amber available release that offers the
// install. Two installs start one InstallUpdate job for that tag. An install failure clears
// updating and becomes an error notice.
TEST_F(SettingsPage, TheUpdateLineFollowsTheCheckAndTheInstall) {
  auto& s = state();
  EXPECT_EQ(update_line(s).text, "Checking for updates...");
  deliver(GuiMsg::UpdateChecked{std::nullopt, std::nullopt});
  EXPECT_EQ(update_line(s).text, "Up to date");
  EXPECT_FALSE(update_line(s).offers_update);
  EXPECT_FALSE(update_line(s).offers_check);
  deliver(GuiMsg::UpdateChecked{"v0.4.0", std::nullopt});
  EXPECT_EQ(update_line(s).text, "v0.4.0 is available");
  EXPECT_EQ(update_line(s).tone, Tone::kAmber);
  EXPECT_TRUE(update_line(s).offers_update);

  start_update(s);
  // The second call finds updating already set and starts nothing.
  start_update(s);
  EXPECT_TRUE(s.updating);
  const auto installs = spawner->all<job::InstallUpdate>();
  ASSERT_EQ(installs.size(), 1u) << "a second click while installing starts nothing";
  EXPECT_EQ(installs[0]->tag, "v0.4.0");

  deliver(GuiMsg::UpdateInstalled{"This copy is managed by the package manager"});
  EXPECT_FALSE(s.updating);
  EXPECT_EQ(notice_texts(), (std::vector<std::string>{"error: This copy is managed by the package manager"}));
}

// A check that got no answer (no network, the release service down) knows nothing about newer
// releases: it must not read as "Up to date", and the user can ask again.
TEST_F(SettingsPage, AnUnansweredCheckIsNeverUpToDateAndCanBeRepeated) {
  auto& s = state();
  deliver(GuiMsg::UpdateChecked{std::nullopt, "Could not check for updates"});
  UpdateLine line = update_line(s);
  EXPECT_EQ(line.text, "Could not check for updates");
  EXPECT_EQ(line.tone, Tone::kAmber);
  EXPECT_TRUE(line.offers_check);
  EXPECT_FALSE(line.offers_update);

  // Counted from what the fixture had already started, so only jobs from these clicks are
  // compared.
  const std::size_t checks = spawner->all<job::CheckUpdate>().size();
  check_for_updates(s);
  check_for_updates(s);
  EXPECT_EQ(spawner->all<job::CheckUpdate>().size(), checks + 1) << "a second click while checking starts nothing";
  EXPECT_EQ(update_line(s).text, "Checking for updates...");

  deliver(GuiMsg::UpdateChecked{std::nullopt, std::nullopt});
  EXPECT_EQ(update_line(s).text, "Up to date") << "answered this time";
  EXPECT_FALSE(update_line(s).offers_check);
}

// Unlinking clears only the token, saves the settings and leaves a notice; the saved file must no
// longer hold the quoted token.
TEST_F(SettingsPage, UnlinkRemovesTheTokenAndSaysSo) {
  auto& s = state();
  unlink_device(s);
  EXPECT_FALSE(s.config.device_token);
  EXPECT_EQ(s.config.server_url, kServer) << "the server stays";
  EXPECT_EQ(notice_texts(), (std::vector<std::string>{"Device unlinked"}));
  EXPECT_EQ(config_file().find("\"tok\""), std::string::npos);
}

// A directory where config.json should be makes saving fail. The token, the running tunnel and the
// joined share must then all stay, with exactly one error notice left.
TEST_F(SettingsPage, UnlinkFailureIsAnErrorNoticeAndKeepsTheState) {
  auto& s = state();
  const auto tunnel = start_http();
  // A share is joined first so the test can show that a failed unlink does not stop it either.
  s.connect_share(share_url(), std::nullopt, "127.0.0.1");
  const auto folder = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "vardune";
  std::filesystem::remove(folder / "config.json");
  std::filesystem::create_directory(folder / "config.json");  // unreadable as a file
  unlink_device(s);
  EXPECT_EQ(s.config.device_token, "tok");
  ASSERT_EQ(s.notices.size(), 1u);
  EXPECT_TRUE(s.notices[0].error);
  // Still linked: what runs keeps running.
  ASSERT_NE(s.find_tunnel(tunnel), nullptr);
  // The stop flag the recorded job carries stays false, so nothing asked the tunnel to end.
  EXPECT_FALSE(spawner->all<job::RunTunnel>().front()->stop.value());
  ASSERT_EQ(s.shares.size(), 1u);
  EXPECT_FALSE(spawner->all<job::JoinShare>().front()->stop.value());
}

TEST_F(SettingsPage, TheCertificateSwitchIsSavedAndCopiedToTheLinkPage) {
  auto& s = state();
  // Jobs are cleared first so only the /info request the switch starts is counted.
  spawner->jobs.clear();
  // The switch saves to disk, mirrors the value into the link page's own flag, and asks /info
  // again with the new setting.
  set_accept_invalid_certs(s, true);
  EXPECT_TRUE(s.config.accept_invalid_certs);
  EXPECT_TRUE(s.login_accept_invalid);
  EXPECT_NE(config_file().find("\"accept_invalid_certs\": true"), std::string::npos);
  const auto asks = spawner->all<job::ServerInfo>();
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_TRUE(asks[0]->accept_invalid_certs);
}

// The window keeps a copy of the settings from when it loaded them; the switch must not save
// that copy over what a command (a new `vardune login`, say) saved since.
TEST_F(SettingsPage, TheCertificateSwitchKeepsWhatACommandSavedMeanwhile) {
  auto& s = state();
  // A command writes a newer token straight to disk after the state loaded its copy.
  ASSERT_TRUE(config::set("device-token", "newer").ok());
  set_accept_invalid_certs(s, true);
  auto saved = config::load();
  ASSERT_TRUE(saved.ok()) << saved.error().to_string();
  EXPECT_EQ(saved->device_token, "newer");
  EXPECT_TRUE(saved->accept_invalid_certs);
}

// The executable locator and the entry writer are passed in as functions. The state follows only a
// write that returns true. A false return gives a generic error notice, and a writer error is
// shown with its cause.
TEST_F(SettingsPage, LaunchAtLoginChangesOnlyWhenTheEntryChanged) {
  const std::filesystem::path exe = "/opt/vardune/vardune";
  auto locate = [&]() -> Result<std::filesystem::path> { return exe; };
  struct Case {
    std::function<Result<bool>(bool, const std::filesystem::path&)> write;
    bool after;
    std::vector<std::string> notices;
    const char* why;
  } cases[] = {
      {[&](bool on, const std::filesystem::path& p) -> Result<bool> {
         EXPECT_TRUE(on);
         EXPECT_EQ(p, exe);
         return true;
       },
       true, {}, "written"},
      {[](bool, const std::filesystem::path&) -> Result<bool> { return false; }, false,
       {"error: Could not update the autostart entry"}, "refused"},
      {[](bool, const std::filesystem::path&) -> Result<bool> { return Error("Could not write the entry", Error("disk full")); },
       false, {"error: Could not write the entry: disk full"}, "not attempted"},
  };
  for (const auto& c : cases) {
    // Reset on each pass so every case starts switched off with no notices.
    state().launch_at_login = false;
    state().notices.clear();
    set_launch_at_login(state(), true, locate, c.write);
    EXPECT_EQ(state().launch_at_login, c.after) << c.why;
    EXPECT_EQ(notice_texts(), c.notices) << c.why;
  }
  state().notices.clear();
  bool wrote = false;
  // When the executable cannot be found, the writer is never called and the locator's error
  // becomes the notice.
  set_launch_at_login(
      state(), true, []() -> Result<std::filesystem::path> { return Error("No executable"); },
      [&](bool, const std::filesystem::path&) -> Result<bool> { return wrote = true; });
  EXPECT_FALSE(wrote);
  EXPECT_EQ(notice_texts(), (std::vector<std::string>{"error: No executable"}));
}

}  // namespace
}  // namespace vardune::gui::testing

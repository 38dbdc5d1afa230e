/*
 * Turns the settings page's state into its texts and carries out its switches and buttons on the
 * AppState, so the drawing code only reads results and calls these. Each failure ends in an error
 * notice and leaves alone the state it was about to change, except the certificate switch, whose
 * in-memory value is set before saving.
 */
#include "gui/pages/settings.h"

#include "auth/link.h"
#include "config/config.h"
#include "gui/error_text.h"

namespace vardune::gui {

namespace {

// Passes true, as every failure notice here does, while the success notice "Device unlinked"
// passes none.
void error_notice(AppState& state, const Error& error) { state.push_notice(error_text(error), true); }

}  // namespace

std::optional<Badge> link_badge(const config::Config& config) {
  // Both tests must pass: a server that server_to_contact() refuses gets no badge even with a
  // token stored.
  if (!config::server(config) || !config::server_to_contact(config)) return std::nullopt;
  if (config.device_token) return Badge{"Linked", Tone::kGreen};
  return Badge{"Not linked", Tone::kAmber};
}

InfoLine server_info_line(const config::Config& config,
                          const std::optional<std::variant<api::ServerInfo, std::string>>& info) {
  // The refusal wins over any /info result held in info.
  if (auto contact = config::server_to_contact(config); !contact) {
    return {error_text(contact.error()), Tone::kRed};
  }
  if (!info) return {"Checking...", Tone::kMuted};
  if (const auto* error = std::get_if<std::string>(&*info)) return {"Not reachable: " + *error, Tone::kRed};
  const auto& server = std::get<api::ServerInfo>(*info);
  return {server.name + " " + server.version + " · tunnels under " + server.baseDomain, Tone::kLabel};
}

std::string signed_in_line(const api::Me& me) { return "Signed in as " + auth::account_label(me); }

UpdateLine update_line(const AppState& state) {
  // Checked in this order: a known newer release wins over a running or failed check, and only the
  // failure case sets offers_check.
  if (state.update_available) return {*state.update_available + " is available", Tone::kAmber, true};
  if (!state.update_checked) return {"Checking for updates...", Tone::kMuted, false};
  if (state.update_check_failed) return {"Could not check for updates", Tone::kAmber, false, true};
  return {"Up to date", Tone::kMuted, false};
}

void check_for_updates(AppState& state) {
  // update_checked false means a check is under way, so a second click starts no second job.
  if (!state.update_checked) return;  // one is running
  state.update_checked = false;
  state.update_check_failed = false;
  state.spawn(job::CheckUpdate{});
}

void start_update(AppState& state) {
  // The updating flag makes repeated clicks start one install.
  if (!state.update_available || state.updating) return;
  state.updating = true;
  state.spawn(job::InstallUpdate{.tag = *state.update_available});
}

void unlink_device(AppState& state) {
  auto unlinked = auth::unlink();
  if (!unlinked) {
    // The device stays linked, so what runs keeps running.
    error_notice(state, unlinked.error());
    return;
  }
  // An unlinked window shows only the link page: a tunnel left running there would stay public
  // with nothing in the window to stop it. Each ends as its own Stop ends it.
  while (!state.tunnels.empty()) state.stop_tunnel(state.tunnels.front().id);
  while (!state.shares.empty()) state.stop_share(state.shares.front().id);
  // Read again after the stops so the window's copy no longer holds the removed token.
  state.reload_config();
  state.push_notice("Device unlinked");
}

void set_accept_invalid_certs(AppState& state, bool on) {
  // Both copies take the value before the save, so it stays even if saving fails.
  state.config.accept_invalid_certs = on;
  state.login_accept_invalid = on;
  // Only the switch: the window's copy may be older than what a command saved since.
  auto saved = config::update([on](config::Config& settings) -> Result<bool> {
    settings.accept_invalid_certs = on;
    return true;
  });
  if (!saved) {
    error_notice(state, saved.error());
    return;
  }
  state.refresh_server_info();
}

void set_launch_at_login(AppState& state, bool on, const ExecutableLocator& executable, const AutostartWriter& write) {
  auto exe = executable();
  if (!exe) {
    error_notice(state, exe.error());
    return;
  }
  auto changed = write(on, *exe);
  if (!changed) {
    error_notice(state, changed.error());
    return;
  }
  // A result of false is a refusal by the system, not an error, so it gets its own text.
  if (!*changed) {
    state.push_notice("Could not update the autostart entry", true);
    return;
  }
  // Left unchanged on every failure path, so the switch, drawn from this field, springs back next
  // frame.
  state.launch_at_login = on;
}

// The path is appended as is, so a trailing slash on forge would be doubled.
std::string documentation_url(std::string_view forge) {
  return std::string(forge) + "/kembro/vardune/blob/main/docs/cli.md";
}

std::string repository_url(std::string_view forge) { return std::string(forge) + "/kembro/vardune"; }

}  // namespace vardune::gui

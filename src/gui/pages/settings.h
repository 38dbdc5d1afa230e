// The settings page without drawing it: the server card's texts, the update line, and what the
// page's switches and buttons do to the state (unlink, the certificate switch, launch at login,
// "Update and restart"), each failure becoming an error notice.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "gui/app_state.h"
#include "gui/pages/detail.h"

namespace vardune::gui {

/// The badge at the right of the server row.
struct Badge {
  std::string_view text;
  Tone tone = Tone::kGreen;
};
/// "Linked" (green) for a stored token with a server, "Not linked" (amber) for a server alone,
/// none without a server, and none for a server that config::server_to_contact() refuses: the
/// window never sends its token there, so the device is not linked to it.
std::optional<Badge> link_badge(const config::Config& config);

/// The line under the server: for a server that config::server_to_contact() refuses, the refusal
/// and its hint on a line of its own (red: nothing was sent, so it is not "Not reachable");
/// else "Checking..." until /info answers, "Not reachable: {error}", or
/// "{name} {version} · tunnels under {baseDomain}".
struct InfoLine {
  std::string text;
  Tone tone = Tone::kMuted;
};
InfoLine server_info_line(const config::Config& config,
                          const std::optional<std::variant<api::ServerInfo, std::string>>& info);

/// "Signed in as {username}", or "Signed in as {guest} (guest of {username})".
std::string signed_in_line(const api::Me& me);

/// The About card's update line. "Up to date" only after a check that got an answer; a check
/// without one says so and offers to check again.
struct UpdateLine {
  std::string text;
  Tone tone = Tone::kMuted;
  /// Whether "Update and restart" (or the disabled "Updating...") follows the text.
  bool offers_update = false;
  /// Whether "Check again" follows the text.
  bool offers_check = false;
};
UpdateLine update_line(const AppState& state);

/// "Check again": starts another release check, and the line says it is checking.
void check_for_updates(AppState& state);

/// "Update and restart": starts the install of the known newer release (once).
void start_update(AppState& state);

/// "Unlink this device": removes the stored token; on success every tunnel and joined share of
/// the window is stopped, the settings are read again and "Device unlinked" is shown; on failure
/// an error notice and nothing else changes.
void unlink_device(AppState& state);

/// The certificate switch was flipped to `on`: the settings copy and the link page's switch take
/// it and the settings are saved; a save failure is an error notice (the value stays), a saved
/// change asks the server for its information again.
void set_accept_invalid_certs(AppState& state, bool on);

/// Writes or removes the launch-at-login entry for an executable: true when the system took
/// the change, false when it refused, an error when it could not be attempted.
using AutostartWriter = std::function<Result<bool>(bool on, const std::filesystem::path& exe)>;
using ExecutableLocator = std::function<Result<std::filesystem::path>()>;

/// The launch-at-login switch was flipped to `on`: the state follows only when the entry
/// changed; otherwise an error notice and the switch springs back.
void set_launch_at_login(AppState& state, bool on, const ExecutableLocator& executable, const AutostartWriter& write);

/// The forge pages behind "Documentation" and the repository button, under `forge` (no
/// trailing "/").
std::string documentation_url(std::string_view forge);
std::string repository_url(std::string_view forge);

}  // namespace vardune::gui

/*
 * Draws the settings page as up to three cards, Server, Window and About, each a Box scope around
 * one drawing helper. The helpers take every text from AppState and the pure functions of
 * settings.h, and hand each click or toggle to the matching action there. Quit is only recorded
 * while drawing and acted on by settings_page after the last card.
 */
#include <imgui_internal.h>

#include <algorithm>

#include "config/config.h"
#include "gui/look.h"
#include "gui/pages/layout.h"
#include "gui/pages/pages.h"
#include "gui/pages/settings.h"
#include "gui/widgets.h"
#include "platform/autostart.h"
#include "platform/paths.h"
#include "update/http_client.h"
#include "update/update.h"

namespace vardune::gui {
namespace {

using layout::Box;
using layout::Row;
using layout::space;
using layout::text_size;

// Shared by all cards; the fill and stroke are the field colours.
const layout::BoxStyle kCard{.fill = FIELD_FILL, .stroke = FIELD_STROKE, .radius = 14};

void settings_server(AppState& state, const std::optional<std::string>& server) {
  const auto badge = link_badge(state.config);
  {
    // The row height is one monospace line at size 14, measured on "A".
    const float row_height = text_size(Family::kMonospace, 14, "A").y;
    Row row(row_height, 8);
    // Keeps 90 pixels at the right for the badge, and never goes below zero on a narrow window.
    const float room = std::max(0.0f, ImGui::GetContentRegionAvail().x - 90);
    if (server) {
      const ImVec2 size = text_size(Family::kMonospace, 14, *server);
      // The row slot is clipped to room so a long address ends in an ellipsis instead of pushing
      // the badge away.
      row.next(ImVec2(std::min(size.x, room), size.y));
      layout::ellipsis_label(*server, Family::kMonospace, 14, TEXT, room);
    } else {
      row.next(text_size(Family::kProportional, 14, "No server yet"));
      layout::text("No server yet", Family::kProportional, 14, TEXT_LABEL);
    }
    if (badge) {
      row.next_right(text_size(Family::kProportional, 12.5f, badge->text));
      layout::text(badge->text, Family::kProportional, 12.5f, layout::tone_color(badge->tone));
    }
  }
  if (server) {
    space(4);
    const InfoLine info = server_info_line(state.config, state.server_info);
    styled_label_owned(info.text, 12.5f, layout::tone_color(info.tone));
  }
  if (state.account) {
    space(2);
    styled_label_owned(signed_in_line(*state.account), 12.5f, TEXT_LABEL);
  }
  // Shown only when there is a token to remove and a server.
  if (state.config.device_token && server) {
    space(10);
    if (layout::mark("Unlink this device", styled_button("Unlink this device", ButtonKind::Danger, 0)).clicked) {
      unlink_device(state);
    }
  }
  space(12);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  // A one-pixel divider: the draw list paints it, and Dummy moves the cursor past it because
  // painting alone does not.
  ImGui::GetWindowDrawList()->AddRectFilled(at, ImVec2(at.x + width, at.y + 1), im_color(FIELD_STROKE));
  ImGui::Dummy(ImVec2(width, 1));
  space(12);
  // toggle_row edits this local copy; the config changes only through set_accept_invalid_certs
  // when changed reports a flip.
  bool accept = state.config.accept_invalid_certs;
  if (layout::mark("settings-certificates", toggle_row("Accept self-signed certificates", "", accept)).changed) {
    set_accept_invalid_certs(state, accept);
  }
}

void settings_window(AppState& state) {
  // Wider vertical item spacing for this card only; popped before returning.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 14));
  bool launch = state.launch_at_login;
  if (layout::mark("Launch at login", toggle_row("Launch at login", "Starts hidden in the tray", launch)).changed) {
    // The real platform functions fill the ExecutableLocator and AutostartWriter parameters.
    set_launch_at_login(state, launch, platform::executable_path, platform::set_launch_at_login);
  }
  if (state.hotkey_registered) styled_label("Super+Shift+T shows or hides the window", 12.5f, TEXT_MUTED);
  ImGui::PopStyleVar();
}

void settings_about(App& app, Effects& effects, bool& quit) {
  AppState& state = app.state;
  const std::string name = "vardune " + std::string(update::kRunningVersion);
  {
    const ImVec2 quit_size = layout::button_size("Quit", ButtonKind::Danger);
    // With the Quit button the row is as tall as that button, else as tall as the 32-pixel logo.
    Row row(state.tray ? quit_size.y : 32, 8);
    row.next(ImVec2(32, 32));
    ImGui::Image(reinterpret_cast<ImTextureID>(app.logo), ImVec2(32, 32));
    row.next(text_size(Family::kSemibold, 14, name));
    layout::text(name, Family::kSemibold, 14, TEXT);
    if (state.tray) {
      row.next_right(quit_size);
      // Only records the click; settings_page closes the window after all cards are drawn.
      if (layout::mark("Quit", styled_button("Quit", ButtonKind::Danger, 0)).clicked) quit = true;
    }
  }
  space(4);
  const UpdateLine line = update_line(state);
  if (line.offers_update) {
    // While an install runs the label reads "Updating..." and the button is disabled, but its mark
    // keeps the name "Update and restart", so the hook's where finds it in both states.
    const std::string_view button = state.updating ? "Updating..." : "Update and restart";
    const ImVec2 size = layout::button_size(button, ButtonKind::Primary);
    Row row(size.y, 8);
    row.next(text_size(Family::kProportional, 12.5f, line.text));
    layout::text(line.text, Family::kProportional, 12.5f, layout::tone_color(line.tone));
    row.next(size);
    ImGui::BeginDisabled(state.updating);
    const bool clicked = layout::mark("Update and restart", styled_button(button, ButtonKind::Primary, 0)).clicked;
    ImGui::EndDisabled();
    // The click is acted on after EndDisabled, so the disabled scope is closed whatever
    // start_update does.
    if (clicked) start_update(state);
  } else if (line.offers_check) {
    const ImVec2 size = layout::button_size("Check again", ButtonKind::Ghost);
    Row row(size.y, 8);
    row.next(text_size(Family::kProportional, 12.5f, line.text));
    layout::text(line.text, Family::kProportional, 12.5f, layout::tone_color(line.tone));
    row.next(size);
    if (layout::mark("Check again", styled_button("Check again", ButtonKind::Ghost, 0)).clicked) check_for_updates(state);
  } else {
    styled_label_owned(line.text, 12.5f, layout::tone_color(line.tone));
  }
  space(8);
  // Both link buttons build their addresses from this one forge address.
  const std::string forge = update::forge_address();
  if (layout::mark("Documentation", styled_button("Documentation", ButtonKind::Ghost, 0)).clicked) state.open_web_url(effects, documentation_url(forge));
  ImGui::SameLine(0, 8);
  if (layout::mark("GitHub", styled_button("GitHub", ButtonKind::Ghost, 0)).clicked) state.open_web_url(effects, repository_url(forge));
}

}  // namespace

void settings_page(App& app, Effects& effects) {
  AppState& state = app.state;
  bool quit = false;
  heading_label("Settings", 24, Family::kSemibold);
  space(16);
  const auto server = config::server(state.config);
  section_header("Server");
  {
    Box card(kCard);
    settings_server(state, server);
  }
  if (state.tray) {
    space(24);
    section_header("Window");
    // Drawn only with a tray, like the Quit button.
    Box card(kCard);
    settings_window(state);
  }
  space(24);
  section_header("About");
  {
    Box card(kCard);
    settings_about(app, effects, quit);
  }
  if (quit) {
    state.quitting = true;
    effects.close_window();
  }
}

}  // namespace vardune::gui

/*
 * Draws the link-device page according to AppState::login_state: a busy row while the server is
 * being contacted, the approval card with its code while a device login waits, and the form
 * otherwise. Fields and buttons are named through layout::mark. Clicks are acted on only after all
 * the controls of the section have been drawn, so the frame's layout is finished before the state
 * changes.
 */
#include <imgui_internal.h>

#include <algorithm>

#include "gui/look.h"
#include "gui/pages/layout.h"
#include "gui/pages/link_device.h"
#include "gui/pages/pages.h"
#include "gui/widgets.h"

namespace vardune::gui {
namespace {

using layout::Box;
using layout::centre_next;
using layout::entered;
using layout::Row;
using layout::space;
using layout::text_size;

void busy_row(std::string_view text, float size, Color color) {
  const ImVec2 words = text_size(Family::kProportional, size, text);
  // The row is at least the spinner's 18 px tall; the spinner comes first and the text follows 8
  // px after it.
  Row row(std::max(words.y, 18.0f), 8);
  row.next(ImVec2(18, 18));
  layout::spinner();
  row.next(words);
  layout::text(text, Family::kProportional, size, color);
}

void link_form(AppState& state) {
  const Response server =
      layout::mark("login-server", text_field("login-server", state.login_server,
                                              {.hint = "https://tunnels.example.com", .label = "Server URL"}));
  // Enter in either field counts as a submit, just like the main button.
  bool submit = entered(server);
  space(10);
  if (state.login_with_key) {
    const Response key = layout::mark(
        "login-key", text_field("login-key", state.login_key,
                                {.hint = "Created under Devices in the web UI", .label = "API key", .monospace = true, .password = true}));
    submit = submit || entered(key);
    space(10);
  }
  layout::mark("login-certificates", toggle_row("Accept self-signed certificates", "", state.login_accept_invalid));
  space(8);
  if (const auto* failed = state.login_state.get<LoginState::Failed>()) {
    colored_line(failed->error, RED);
    layout::mark_last("login-error");
    space(8);
  }
  // The main button spans the full available width.
  if (layout::mark("login-submit", styled_button(link_button_text(state.login_with_key), ButtonKind::Primary,
                                                 ImGui::GetContentRegionAvail().x))
          .clicked) {
    submit = true;
  }
  space(4);
  const bool switch_mode =
      layout::mark("login-mode", styled_button(link_switch_text(state.login_with_key), ButtonKind::Ghost, 0)).clicked;
  // Submit wins over the mode switch when both happen in one frame.
  if (submit) {
    submit_link_form(state);
  } else if (switch_mode) {
    switch_link_mode(state);
  }
}

void approval(AppState& state, Effects& effects, const LoginState::Approval& pending) {
  // Copied: "Cancel" replaces the state that holds them.
  const std::string url = pending.url;
  {
    Box box({.fill = FIELD_FILL, .stroke = FIELD_STROKE, .radius = 14});
    constexpr std::string_view kAsk = "Approve this device in your browser";
    centre_next(text_size(Family::kProportional, 14, kAsk).x);
    styled_label(kAsk, 14, TEXT_LABEL);
    space(8);
    ImFont* code_face = font(Family::kBold, 30);
    // Measured with the same 30 px bold face it is drawn in, so the centring matches what is
    // drawn.
    centre_next(code_face->CalcTextSizeA(30, FLT_MAX, 0, pending.code.c_str()).x);
    ImGui::PushFont(code_face);
    ImGui::PushStyleColor(ImGuiCol_Text, im_color(PRIMARY));
    ImGui::TextUnformatted(pending.code.c_str());
    layout::mark_last("login-code");
    ImGui::PopStyleColor();
    ImGui::PopFont();
    space(8);
    constexpr std::string_view kWaiting = "Waiting for approval...";
    // This is busy_row's width: the 18 px spinner, the 8 px gap, then the text.
    centre_next(18 + 8 + text_size(Family::kProportional, 13, kWaiting).x);
    // The group keeps the Row, which starts at the centred cursor, together as one item.
    ImGui::BeginGroup();
    busy_row(kWaiting, 13, TEXT_MUTED);
    ImGui::EndGroup();
  }
  space(10);
  const bool open = layout::mark("Open approval page", styled_button("Open approval page", ButtonKind::Secondary, 0)).clicked;
  ImGui::SameLine(0, 8);
  const bool cancel = layout::mark("login-cancel", styled_button("Cancel", ButtonKind::Ghost, 0)).clicked;
  // Both actions run after both buttons are drawn; url is the copy made above, so it stays valid
  // if cancel also runs.
  if (open) state.open_web_url(effects, url);
  if (cancel) state.cancel_device_login();
}

}  // namespace

void link_device_page(App& app, Effects& effects) {
  AppState& state = app.state;
  space(28);
  // Centres the 56 px square logo.
  centre_next(56);
  ImGui::Image(reinterpret_cast<ImTextureID>(app.logo), ImVec2(56, 56));
  space(12);
  centre_next(text_size(Family::kSemibold, 24, "Link this device.").x);
  heading_label("Link this device.", 24, Family::kSemibold);
  space(24);
  // Contacting and Approval get their own views; every other login state, Failed included, shows
  // the form.
  if (state.login_state.is<LoginState::Contacting>()) {
    busy_row("Contacting the server...", 14, TEXT_LABEL);
  } else if (const auto* pending = state.login_state.get<LoginState::Approval>()) {
    approval(state, effects, *pending);
  } else {
    link_form(state);
  }
}

}  // namespace vardune::gui

/*
 * Draws the connect page: the card of a share link from outside when one is pending, then the logo
 * and the paste form, then one card per joined share. The drawing helpers only report clicks
 * during the frame. Submit, join, dismiss and stop run after the widgets that reported them. A
 * share's Stop is applied after the loop over state.shares, so the list is not changed while it is
 * walked. Every control is marked by name for the outside probe.
 */
#include <imgui_internal.h>

#include <algorithm>
#include <optional>

#include "gui/look.h"
#include "gui/pages/connect_form.h"
#include "gui/pages/layout.h"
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

constexpr std::string_view kLinkHint = "https://relay.example.com/@vardune/connect/…";

// Draws the form and reports whether it was submitted in this frame.
bool connect_form(AppState& state) {
  // The link field's response is kept so that pressing Enter in it submits, just like the button
  // (see the return below).
  const Response link = layout::mark(
      "connect-link", text_field("connect-link", state.connect_link, {.hint = std::string(kLinkHint), .monospace = true}));
  space(10);
  if (state.connect_error) {
    colored_line(*state.connect_error, RED);
    layout::mark_last("connect-error");
    space(10);
  }
  // The port field appears only while connect_port holds a value; its presence is also what makes
  // connect_submit validate a port.
  if (state.connect_port) {
    layout::mark("connect-port",
                 text_field("connect-port", *state.connect_port, {.hint = "4000", .label = "Local port", .monospace = true}));
    space(10);
  }
  const bool clicked =
      layout::mark("Connect", styled_button("Connect", ButtonKind::Primary, ImGui::GetContentRegionAvail().x)).clicked;
  return clicked || entered(link);
}

void joined_share(const ShareView& share, Instant now, std::optional<std::uint64_t>& stop) {
  // Scoping by share id gives each card's Stop button a distinct ImGui id, although every card's
  // button has the same label.
  ImGui::PushID(static_cast<int>(share.id));
  const ImVec2 button = layout::button_size("Stop", ButtonKind::Danger);
  {
    Row row(button.y, 8);
    const Color dot = share.status.is<ShareStatus::Online>()       ? GREEN
                      : share.status.is<ShareStatus::Reconnecting>() ? AMBER
                                                                      : TEXT_MUTED;
    row.next(ImVec2(8, 8));
    layout::status_dot(dot);
    // The button is placed at the right end before the middle items, so row.remaining() no longer
    // counts its width.
    row.next_right(button);
    if (layout::mark("share-stop-" + std::to_string(share.id), styled_button("Stop", ButtonKind::Danger, 0)).clicked) {
      stop = share.id;
    }
    // The middle part keeps clear of the button, as the design leaves 84 px for it.
    const float middle = std::min(row.remaining(), ImGui::GetContentRegionAvail().x - 84);
    if (share.forward) {
      const std::string port = share_port_text(*share.forward);
      const ImVec2 port_size = text_size(Family::kMonospace, 14, port);
      row.next(port_size);
      layout::text(port, Family::kMonospace, 14, TEXT);
      row.next(ImVec2(14, 14));
      layout::arrow(TEXT_MUTED);
      // Room for the remote name is the middle width less the port text, the 14 px arrow and 16 px
      // for two 8 px gaps. For example, middle 300 with a 60 px port leaves 210; a negative result
      // is clamped to 0.
      const float room = std::max(0.0f, middle - port_size.x - 14 - 16);
      const ImVec2 remote = text_size(Family::kProportional, 13, share.forward->remote);
      row.next(ImVec2(std::min(remote.x, room), remote.y));
      layout::ellipsis_label(share.forward->remote, Family::kProportional, 13, PRIMARY, room);
    } else {
      const ImVec2 size = text_size(Family::kProportional, 12.5f, share.link);
      row.next(ImVec2(std::min(size.x, middle), size.y));
      layout::ellipsis_label(share.link, Family::kProportional, 12.5f, TEXT_LABEL, middle);
    }
  }
  space(2);
  styled_label_owned(share_origin_line(share, now), 12, TEXT_MUTED);
  if (auto warning = share_warning(share)) {
    space(8);
    colored_line(*warning, AMBER);
  }
  ImGui::PopID();
}

// The card of a share link that came from outside: it names the server that joining contacts
// and the local port that will be listened on, and joins only on "Join".
void share_card(AppState& state) {
  // Reached only while pending_share is set; connect_page checks this before calling.
  PendingShare& pending = *state.pending_share;
  const auto answer = layout::consent_card(
      {.question = state.share_prompt(),
       .confirm = "Join",
       .confirm_mark = "share-join",
       .cancel_mark = "share-cancel"},
      [&] {
        styled_label("It will listen on 127.0.0.1 at this port:", 12.5f, TEXT_LABEL);
        space(6);
        layout::mark("share-port",
                     text_field("share-port", pending.port, {.width = 160, .hint = "4000", .monospace = true}));
        if (pending.error) {
          space(4);
          colored_line(*pending.error, RED);
          layout::mark_last("share-error");
        }
      });
  // A frame with neither answer leaves the card pending, so it keeps being drawn until Join
  // succeeds or Cancel dismisses it.
  if (answer == layout::Consent::kConfirm) join_from_card(state);
  if (answer == layout::Consent::kCancel) state.dismiss_share();
}

}  // namespace

void connect_page(App& app) {
  AppState& state = app.state;
  if (state.pending_share) {
    share_card(state);
    space(16);
  }
  // Without joined shares the form sits lower on the page; once cards follow it, the top gap
  // shrinks to 24.
  space(state.shares.empty() ? 96 : 24);
  centre_next(56);
  ImGui::Image(reinterpret_cast<ImTextureID>(app.logo), ImVec2(56, 56));
  space(14);
  centre_next(text_size(Family::kSemibold, 24, "Paste a share link.").x);
  heading_label("Paste a share link.", 24, Family::kSemibold);
  space(20);
  if (connect_form(state)) submit_connect(state);

  if (state.shares.empty()) return;
  space(36);
  const Instant now = state.now();
  // Only one stop is remembered per frame, which is enough because a single click lands in any one
  // frame.
  std::optional<std::uint64_t> stop;
  for (const auto& share : state.shares) {
    Box card({.fill = FIELD_FILL, .stroke = FIELD_STROKE, .radius = 14});
    joined_share(share, now, stop);
  }
  // Applied after the loop, because stop_share changes the container being iterated.
  if (stop) state.stop_share(*stop);
}

}  // namespace vardune::gui

/*
 * Draws the new-tunnel form: a kind selector with the Open button beside it, a target card whose
 * fields change with the kind, and an access card with sign-in and allowed addresses. Clicks
 * inside the sections only set the local submit and browse flags. new_tunnel_page acts on those
 * flags after both cards are drawn, starting a folder picker job or handing the fields to
 * submit_new_tunnel. The fields write straight into AppState's nt_ members, so they survive
 * leaving the page.
 */
#include <imgui_internal.h>

#include <optional>

#include "base/unicode.h"
#include "gui/look.h"
#include "gui/pages/layout.h"
#include "gui/pages/new_tunnel.h"
#include "gui/pages/pages.h"
#include "gui/widgets.h"
#include "spec/target.h"

namespace vardune::gui {
namespace {

using layout::Box;
using layout::entered;
using layout::BoxStyle;
using layout::space;

const BoxStyle kCard{.fill = FIELD_FILL, .stroke = FIELD_STROKE, .radius = 14};

// Draws a button sized to its label plus 12 px on each side and 6 above and below. It is filled
// when selected and shaded when only hovered. The label text seeds the ID, so the three segments
// get distinct ids. Returns whether the segment was clicked this frame.
bool segment(std::string_view text, bool selected) {
  ImFont* face = font(Family::kProportional, 13.5f);
  const ImVec2 measured = layout::text_size(Family::kProportional, 13.5f, text);
  const ImVec2 size(measured.x + 24, measured.y + 12);
  ImGui::PushID(text.data(), text.data() + text.size());
  const bool clicked = invisible_button("##segment", size);
  const bool hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  if (selected) {
    framed_rect(draw, min, max, CONTROL_FILL, HAIRLINE, 10);
  } else if (hovered) {
    framed_rect(draw, min, max, CARD_FILL, std::nullopt, 10);
  }
  draw->AddText(face, 13.5f, ImVec2(min.x + 12, min.y + 6), im_color(selected ? TEXT : TEXT_LABEL), text.data(),
                text.data() + text.size());
  layout::mark_last("kind-" + std::string(text));
  return clicked;
}

void kind_selector(AppState& state, bool& submit) {
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  float height = 0;
  {
    Box frame({.fill = FIELD_FILL, .stroke = FIELD_STROKE, .radius = 12, .left = 3, .right = 3, .top = 3, .bottom = 3},
              [&] {
                // Width of the frame: each of the three labels plus 24, then 6 for the two 3 px
                // gaps between segments, and 2 × 3 for the frame's own sides.
                float w = 6 + 2 * 3;
                for (auto kind : {TunnelKind::kHttp, TunnelKind::kFolder, TunnelKind::kTcp}) {
                  w += layout::text_size(Family::kProportional, 13.5f, kind_label(kind)).x + 24;
                }
                return w;
              }());
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(3, 3));
    bool first = true;
    for (auto kind : {TunnelKind::kHttp, TunnelKind::kFolder, TunnelKind::kTcp}) {
      if (!first) ImGui::SameLine();
      first = false;
      // Clicking a segment only switches the kind. The target text is shared by HTTP and TCP and
      // stays as typed.
      if (segment(kind_label(kind), state.nt_kind == kind)) state.nt_kind = kind;
    }
    ImGui::PopStyleVar();
    // The frame's height is kept so the Open button can be centred on it beside the selector.
    height = frame.end().rect.GetHeight();
  }
  const ImVec2 below = ImGui::GetCursorScreenPos();
  const ImVec2 button = layout::button_size("Open", ButtonKind::Primary);
  ImGui::SetCursorScreenPos(ImVec2(top.x + width - button.x, top.y + layout::centred(height, button.y)));
  if (layout::mark("Open", styled_button("Open", ButtonKind::Primary, 0)).clicked) submit = true;
  ImGui::SetCursorScreenPos(below);
}

void target_section(AppState& state, bool& browse) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 14));
  // HTTP and TCP edit the same nt_target under different field names and hints; the folder kind
  // edits nt_folder instead.
  switch (state.nt_kind) {
    case TunnelKind::kHttp:
      layout::mark("nt-target", text_field("nt-target", state.nt_target,
                 {.hint = "3000, 192.168.1.5:8080 or https://localhost:8443", .label = "Local target", .monospace = true}));
      break;
    case TunnelKind::kTcp:
      layout::mark("nt-tcp", text_field("nt-tcp", state.nt_target,
                 {.hint = "25565 or 192.168.1.5:5432", .label = "Local port", .monospace = true}));
      break;
    case TunnelKind::kFolder: {
      ImGui::BeginGroup();
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
      styled_label("Folder", 13, TEXT_LABEL);
      const float avail = ImGui::GetContentRegionAvail().x;
      const ImVec2 row = ImGui::GetCursorScreenPos();
      const Response field = layout::mark(
          "nt-dir", text_field("nt-dir", state.nt_folder, {.width = avail - 96, .hint = "/path/to/dist", .monospace = true}));
      const ImVec2 button = layout::button_size("Browse", ButtonKind::Secondary);
      const ImVec2 below = ImGui::GetCursorScreenPos();
      // The field leaves 96 px for Browse. The button starts 8 px after the field and is centred
      // on the field's height.
      ImGui::SetCursorScreenPos(ImVec2(row.x + avail - 96 + 8, row.y + layout::centred(field.max.y - field.min.y, button.y)));
      // Browse is disabled while a folder pick is running, so a second picker cannot be started
      // from it.
      ImGui::BeginDisabled(state.nt_picking_folder);
      if (layout::mark("Browse", styled_button("Browse", ButtonKind::Secondary, 0)).clicked) browse = true;
      ImGui::EndDisabled();
      ImGui::SetCursorScreenPos(below);
      if (state.nt_folder_error) {
        colored_line(*state.nt_folder_error, RED);
        layout::mark_last("nt-folder-error");
      }
      ImGui::PopStyleVar();
      ImGui::EndGroup();
      break;
    }
  }
  layout::mark("nt-name", text_field("nt-name", state.nt_name, {.hint = "myapp", .label = "Name (optional)", .monospace = true}));
  if (state.nt_kind == TunnelKind::kHttp) {
    // Keep-host shows only for HTTP, and build_new_tunnel reads it only for HTTP.
    toggle_row("Keep the public host", "Send the public hostname as the Host header", state.nt_keep_host);
  }
  ImGui::PopStyleVar();
}

void allowed_addresses(AppState& state) {
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
  styled_label("Allowed addresses", 13, TEXT_LABEL);
  const float avail = ImGui::GetContentRegionAvail().x;
  const ImVec2 row = ImGui::GetCursorScreenPos();
  const Response field =
      layout::mark("nt-allow", text_field("nt-allow", state.nt_allow_input,
                                          {.width = avail - 80, .hint = "203.0.113.5 or 10.0.0.0/8", .monospace = true}));
  const ImVec2 below = ImGui::GetCursorScreenPos();
  const ImVec2 button = layout::button_size("Add", ButtonKind::Secondary);
  ImGui::SetCursorScreenPos(ImVec2(row.x + avail - 80 + 8, row.y + layout::centred(field.max.y - field.min.y, button.y)));
  const bool add = layout::mark("Add", styled_button("Add", ButtonKind::Secondary, 0)).clicked;
  ImGui::SetCursorScreenPos(below);
  // The Add button and Enter in the field both add the trimmed input. add_allowed_address empties
  // the field even when it rejects a blank or duplicate entry.
  if (add || entered(field)) add_allowed_address(state.nt_allow, state.nt_allow_input);

  // The removal is recorded during the loop and done after it, so the vector is not erased while
  // it is walked; at most one entry goes per frame.
  std::optional<std::size_t> removed;
  for (std::size_t i = 0; i < state.nt_allow.size(); ++i) {
    // Entries get their ID from their position, so the remove-{i} marks follow the row, not the
    // address.
    ImGui::PushID(static_cast<int>(i));
    const ImVec2 remove = layout::button_size("Remove", ButtonKind::Ghost);
    layout::Row entry(remove.y, 8);
    const std::string& text = state.nt_allow[i];
    entry.next_right(remove);
    if (layout::mark("remove-" + std::to_string(i), styled_button("Remove", ButtonKind::Ghost, 0)).clicked) removed = i;
    const ImVec2 size = layout::text_size(Family::kMonospace, 13, text);
    const float room = entry.remaining();
    entry.next(ImVec2(std::min(size.x, room), size.y));
    layout::ellipsis_label(text, Family::kMonospace, 13, TEXT_LABEL, room);
    ImGui::PopID();
  }
  if (removed) state.nt_allow.erase(state.nt_allow.begin() + static_cast<std::ptrdiff_t>(*removed));
  ImGui::PopStyleVar();
  ImGui::EndGroup();
}

void access_section(AppState& state) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 14));
  // TCP has no sign-in, so the choice is hidden. A choice made earlier stays in state, and
  // build_new_tunnel ignores it for TCP.
  if (state.nt_kind != TunnelKind::kTcp) {
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
    styled_label("Sign-in", 13, TEXT_LABEL);
    const ImVec2 combo = ImGui::GetCursorScreenPos();
    // The combo's area is named from the cursor, with the full available width and one frame of
    // height.
    if (control_names_wanted()) {
      name_control("access-mode", {combo.x, combo.y, combo.x + ImGui::GetContentRegionAvail().x, combo.y + ImGui::GetFrameHeight()});
    }
    access_mode_combo(access_mode_label(state.nt_access), [&] {
      for (auto mode : {AccessMode::kOpen, AccessMode::kPassword, AccessMode::kRequireLogin}) {
        const std::string label(access_mode_label(mode));
        if (ImGui::Selectable(label.c_str(), state.nt_access == mode)) state.nt_access = mode;
        layout::mark_last("access-" + label);
      }
    });
    ImGui::PopStyleVar();
    ImGui::EndGroup();
    // The password field shows only for the password choice; a typed password stays in state when
    // another choice is picked.
    if (state.nt_access == AccessMode::kPassword) {
      layout::mark("nt-password",
                   text_field("nt-password", state.nt_password, {.hint = "quokka4", .label = "Password", .password = true}));
    }
  }
  allowed_addresses(state);
  ImGui::PopStyleVar();
}

}  // namespace

void new_tunnel_page(AppState& state) {
  bool submit = false, browse = false;
  // Back leaves every field as it is.
  if (layout::mark("back", back_link()).clicked) state.page = Page::Tunnels{};
  space(12);
  heading_label("New tunnel", 22, Family::kSemibold);
  space(16);
  kind_selector(state, submit);
  if (state.nt_error) {
    space(10);
    colored_line(*state.nt_error, RED);
    layout::mark_last("nt-error");
  }
  space(14);
  {
    Box card(kCard);
    target_section(state, browse);
  }
  space(16);
  section_header("Access");
  {
    Box card(kCard);
    access_section(state);
  }

  // The picker starts at the trimmed folder field, or with no start when the field is blank.
  if (browse && !state.nt_picking_folder) {
    // Set before spawning; it keeps Browse disabled and stops this block from spawning again.
    state.nt_picking_folder = true;
    const std::string start(unicode::trim(state.nt_folder));
    state.spawn(job::PickFolder{.start = start.empty() ? std::nullopt : std::optional<std::string>(start)});
  }
  // Submit runs after both cards have drawn, with spec::is_existing_dir as the directory probe.
  if (submit) submit_new_tunnel(state, spec::is_existing_dir);
}

}  // namespace vardune::gui

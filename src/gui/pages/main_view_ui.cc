/*
 * Draws the main window's pages. page_scroll_area gives each page its own scrolling child area,
 * and main_view picks the page to draw from state.page. tunnels_page draws the header, an
 * empty-state card, one clickable card per tunnel and the local ports not yet shared. Clicks are
 * only gathered while rows draw; the page change and the tunnel start happen after the drawing
 * loops. A pending invite is asked about above everything else, even before an unlinked device is
 * shown the link page.
 */
#include <imgui_internal.h>

#include <algorithm>
#include <optional>

#include "format/format.h"
#include "gui/look.h"
#include "gui/pages/layout.h"
#include "gui/pages/pages.h"
#include "gui/pages/tunnel_list.h"
#include "gui/widgets.h"

namespace vardune::gui {
namespace {

using layout::Box;
using layout::BoxStyle;
using layout::Row;
using layout::space;
using layout::text_size;

// Insets of the scroll area. The side inset also holds the scroll bar. The top inset is the child
// window's padding, which ImGui applies at the bottom as well.
constexpr float kSideInset = 16;
constexpr float kTopInset = 20;
// Space wanted below the last item of a page; the bottom padding already covers kTopInset of it.
constexpr float kBelowPage = 40;

// The scroll position of each page is kept apart: the tunnel list, the form, each tunnel's
// detail page, the connect page and the settings.
int scroll_id(const Page& page) {
  // The id is pushed onto ImGui's ID stack, so each page gets its own child window and ImGui keeps
  // a scroll position per id. Details start at 100 to keep small tunnel ids clear of the fixed ids
  // 0 to 3; tunnel 7, for example, scrolls as 107. The tunnel list and any page not listed here
  // share 0.
  if (page.is<Page::NewTunnel>()) return 1;
  if (const auto* detail = page.get<Page::Detail>()) return 100 + static_cast<int>(detail->id);
  if (page.is<Page::Connect>()) return 2;
  if (page.is<Page::Settings>()) return 3;
  return 0;
}

// A centred item of `width` in a column that starts at `left` and spans `column`.
void centre(float left, float column, float width) {
  // Moves only the cursor's x and keeps its y: left 16, column 400 and width 100 put the item at
  // 16 + 150 = 166.
  ImGui::SetCursorScreenPos(ImVec2(left + (column - width) / 2, ImGui::GetCursorScreenPos().y));
}

// The card that asks before a link handed in from outside relinks the device.
void invite_card(AppState& state) {
  // The card's extra line shows only when the device is already linked, naming the host it is
  // linked to now. A confirm or cancel click makes one call into state.
  const auto answer = layout::consent_card(
      {.question = state.invite_prompt(),
       .confirm = "Link",
       .confirm_mark = "invite-link",
       .cancel_mark = "invite-cancel"},
      [&] {
        if (!is_linked(state.config)) return;
        styled_label_owned("It is linked to " + format::display_host(state.server_text()) + " now.", 12.5f, TEXT_LABEL);
      });
  if (answer == layout::Consent::kConfirm) state.confirm_invite();
  if (answer == layout::Consent::kCancel) state.dismiss_invite();
}

void tunnels_header(AppState& state) {
  // The title and summary are drawn as a group first to learn their height. The button is then
  // placed at the right edge, centred on that height. The cursor is put back below the group, so
  // the next item follows the text and not the button.
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 2));
  heading_label("Tunnels", 24, Family::kSemibold);
  styled_label_owned(online_summary(state.tunnels), 12.5f, TEXT_MUTED);
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  const float height = ImGui::GetItemRectSize().y;
  const ImVec2 below = ImGui::GetCursorScreenPos();
  const ImVec2 button = layout::button_size("New tunnel", ButtonKind::Primary);
  ImGui::SetCursorScreenPos(ImVec2(top.x + width - button.x, top.y + layout::centred(height, button.y)));
  if (layout::mark("New tunnel", styled_button("New tunnel", ButtonKind::Primary, 0)).clicked) {
    // Opening the form clears an error left from an earlier attempt; the typed fields are kept.
    state.nt_error.reset();
    state.page = Page::NewTunnel{};
  }
  ImGui::SetCursorScreenPos(below);
}

void empty_tunnels(AppState& state) {
  Box box({.stroke = HAIRLINE, .radius = 14, .left = 32, .right = 32, .top = 40, .bottom = 40});
  const float left = ImGui::GetCursorScreenPos().x;
  const float column = ImGui::GetContentRegionAvail().x;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 8));
  centre(left, column, text_size(Family::kSemibold, 17, "No tunnels yet").x);
  heading_label("No tunnels yet", 17, Family::kSemibold);
  constexpr std::string_view kInvite = "Share a port, a folder or a TCP service.";
  // The invite line is centred on at most the column's width. A line wider than the column gets an
  // offset of (column - column) / 2 = 0 and starts at the left edge.
  centre(left, column, std::min(column, text_size(Family::kProportional, 14, kInvite).x));
  styled_label(kInvite, 14, TEXT_LABEL);
  space(12);
  centre(left, column, layout::button_size("Open your first tunnel", ButtonKind::Secondary).x);
  if (layout::mark("Open your first tunnel", styled_button("Open your first tunnel", ButtonKind::Secondary, 0)).clicked) {
    state.page = Page::NewTunnel{};
  }
  ImGui::PopStyleVar();
}

// Lays a row out from both ends: the dot on the left, then the chevron and the age pinned right,
// and only then the title and kind word in the room left between them. The second line is indented
// 16, the 8 px dot plus the row's 8 px gap, so it sits under the title.
void tunnel_row(const TunnelView& tunnel, const std::string& server, Instant now) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 4));
  const std::string title = display_name(tunnel);
  const std::string_view kind = kind_word(tunnel.kind);
  const std::string age = format::relative_time(tunnel.started, now);
  const ImVec2 title_size = text_size(Family::kMonospace, 14, title);
  const ImVec2 kind_size = text_size(Family::kProportional, 12, kind);
  const ImVec2 age_size = text_size(Family::kProportional, 12, age);
  {
    // The row is at least 14 high so the 14 px chevron fits even when the title measures shorter.
    Row row(std::max({title_size.y, 14.0f}), 8);
    row.next(ImVec2(8, 8));
    layout::status_dot(layout::tone_color(status_tone(tunnel.status)));
    row.next_right(ImVec2(12, 14));
    layout::chevron(TEXT_MUTED);
    row.next_right(age_size);
    layout::text(age, Family::kProportional, 12, TEXT_MUTED);
    // The title gives way to the kind word and the age on a narrow card.
    const float title_room = std::max(0.0f, row.remaining() - kind_size.x - 8);
    // With 200 remaining and a kind word 30 wide, the title gets 162. A title 120 wide takes 120;
    // one 300 wide is cut to 162 with an ellipsis.
    row.next(ImVec2(std::min(title_size.x, title_room), title_size.y));
    layout::ellipsis_label(title, Family::kMonospace, 14, TEXT, title_room);
    row.next(kind_size);
    layout::text(kind, Family::kProportional, 12, TEXT_MUTED);
  }
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 16);
  layout::ellipsis_label(card_link_line(tunnel, server), Family::kProportional, 12.5f, TEXT_LABEL,
                         ImGui::GetContentRegionAvail().x);
  ImGui::PopStyleVar();
}

// Each port's row pins the Open button and kind word right and gives the process name what is
// left. The port is pushed as the ID so rows' buttons do not collide. A click only records the
// entry in `chosen`; the caller starts the tunnel after the list is drawn.
void listening_ports_list(const std::vector<ListeningPort>& ports, std::optional<ListeningPort>& chosen) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10, 10));
  for (const auto& entry : ports) {
    ImGui::PushID(static_cast<int>(entry.port));
    const std::string address = "localhost:" + std::to_string(entry.port);
    const std::string_view kind = listening_kind_word(entry.name);
    const ImVec2 button = layout::button_size("Open", ButtonKind::Secondary);
    Row row(button.y, 10);
    row.next(text_size(Family::kMonospace, 14, address));
    layout::text(address, Family::kMonospace, 14, TEXT);
    row.next_right(button);
    if (layout::mark("open-" + std::to_string(entry.port), styled_button("Open", ButtonKind::Secondary, 0)).clicked) {
      chosen = entry;
    }
    row.next_right(text_size(Family::kProportional, 12.5f, kind));
    layout::text(kind, Family::kProportional, 12.5f, TEXT_MUTED);
    const float room = row.remaining();
    const ImVec2 name = text_size(Family::kProportional, 12.5f, entry.name);
    row.next(ImVec2(std::min(name.x, room), name.y));
    layout::ellipsis_label(entry.name, Family::kProportional, 12.5f, TEXT_MUTED, room);
    ImGui::PopID();
  }
  ImGui::PopStyleVar();
}

}  // namespace

void tunnels_page(App& app, Effects& effects) {
  AppState& state = app.state;
  if (state.pending_invite) {
    invite_card(state);
    space(16);
  }
  // An unlinked device gets the link page instead of the list; the invite card above it still
  // shows.
  if (!is_linked(state.config)) {
    link_device_page(app, effects);
    return;
  }
  tunnels_header(state);
  space(16);
  // After the empty card, the loop below runs over no tunnels, and the ports section can still
  // follow.
  if (state.tunnels.empty()) empty_tunnels(state);

  // The server text and the time are read once, so every row in this frame uses the same values.
  const std::string server = state.server_text();
  const Instant now = state.now();
  std::optional<std::uint64_t> clicked;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 8));
  for (const auto& tunnel : state.tunnels) {
    // The row id comes from the tunnel id, not its position, so hover and click stay with a tunnel
    // when the list changes order.
    const ImGuiID id = ImGui::GetID(("tunnel-row-" + std::to_string(tunnel.id)).c_str());
    const BoxStyle idle{.fill = FIELD_FILL, .stroke = FIELD_STROKE, .radius = 14, .left = 18, .right = 18, .top = 14, .bottom = 14};
    BoxStyle hovered = idle;
    hovered.fill = CONTROL_FILL;
    hovered.stroke = HAIRLINE;
    Box card(idle);
    tunnel_row(tunnel, server, now);
    // end() takes the style to use when hovered and returns the card's rectangle and whether it
    // was clicked.
    const auto hit = card.end(id, hovered);
    // The whole card rectangle is named tunnel-{id} for the tests.
    if (control_names_wanted()) {
      name_control("tunnel-" + std::to_string(tunnel.id), {hit.rect.Min.x, hit.rect.Min.y, hit.rect.Max.x, hit.rect.Max.y});
    }
    if (hit.clicked) clicked = tunnel.id;
  }
  ImGui::PopStyleVar();
  // The page changes only after every row has drawn.
  if (clicked) state.page = Page::Detail{*clicked};

  const auto ports = unshared_ports(state.listening, state.tunnels);
  // When unshared_ports returns nothing, the section and its header are not drawn.
  if (ports.empty()) return;
  space(24);
  section_header("Listening on this machine");
  std::optional<ListeningPort> chosen;
  {
    Box box({.fill = FIELD_FILL, .stroke = FIELD_STROKE, .radius = 14});
    listening_ports_list(ports, chosen);
  }
  // The tunnel is started only after the box and list are done drawing.
  if (chosen) {
    auto start = listening_port_tunnel(*chosen);
    state.start_tunnel(start.kind, std::move(start.spec));
  }
}

// Dispatches on the page variant; any page not matched earlier falls through to settings. A detail
// page whose tunnel no longer exists sends the view back to the list and draws nothing this frame.
void main_view(App& app, WindowControl& window, Effects& effects) {
  AppState& state = app.state;
  if (state.page.is<Page::Tunnels>()) {
    tunnels_page(app, effects);
  } else if (state.page.is<Page::NewTunnel>()) {
    new_tunnel_page(state);
  } else if (const auto* detail = state.page.get<Page::Detail>()) {
    if (!state.find_tunnel(detail->id)) {
      state.page = Page::Tunnels{};
      return;
    }
    detail_page(app, window, effects, detail->id);
  } else if (state.page.is<Page::Connect>()) {
    connect_page(app);
  } else {
    settings_page(app, effects);
  }
}

// The child fills the space left. The two PushIDs make its id depend on scroll_id, so switching
// pages switches to a child with its own scroll position.
void page_scroll_area(App& app, WindowControl& window, Effects& effects) {
  const ImVec2 size = ImGui::GetContentRegionAvail();
  ImGui::PushID("page");
  ImGui::PushID(scroll_id(app.state.page));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kSideInset, kTopInset));
  ImGui::BeginChild("scroll", size, false, ImGuiWindowFlags_AlwaysUseWindowPadding);
  // The padding is read when the child begins, so it is popped right after BeginChild and does not
  // reach the pages drawn inside.
  ImGui::PopStyleVar();
  // The scroll bar, when the page needs one, lies in the right inset: the content keeps its
  // width instead of giving way to the bar (a page that grows past the window would otherwise
  // jump narrower, and back).
  ImGuiWindow* area = ImGui::GetCurrentWindow();
  // For an area at x 0 that is 800 wide, content ends at 784; the scroll bar takes its width from
  // the right inset rather than from the content.
  const float content_right = area->Pos.x + area->Size.x - kSideInset;
  area->WorkRect.Max.x = content_right;
  area->ContentRegionRect.Max.x = content_right;
  // Every page draws into the narrowed work rect. The dummy after it subtracts the item spacing
  // ImGui adds after the last item: with a spacing of 8 it is 40 - 20 - 8 = 12 high.
  main_view(app, window, effects);
  // The padding gives 20 px below the page already; the page wants 40.
  ImGui::Dummy(ImVec2(0, kBelowPage - kTopInset - ImGui::GetStyle().ItemSpacing.y));
  // Content as wide as the area (less the insets) would leave room to scroll sideways by the
  // bar's width; the page never scrolls sideways.
  area->DC.CursorMaxPos.x =
      std::min(area->DC.CursorMaxPos.x, content_right - ImGui::GetStyle().ScrollbarSize);
  // The clamp must come before EndChild, which turns CursorMaxPos into the content size that
  // decides sideways scrolling.
  ImGui::EndChild();
  // Pops in reverse order of the pushes: the scroll id, then "page".
  ImGui::PopID();
  ImGui::PopID();
}

}  // namespace vardune::gui

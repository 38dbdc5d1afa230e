/*
 * Draws a tunnel's detail page in this order: title and status row, access and probe lines, action
 * buttons, reconnect warning, share box with copy and optional QR code, then a requests or
 * connections table capped at kTableRows. Clicks on Stop and back only set flags; detail_page
 * applies them after everything is drawn, so the TunnelView reference stays valid for the whole
 * frame. QR textures are cached per tunnel id in app.qr_textures and are freed and re-uploaded
 * through WindowControl when the link changes. When the tunnel is gone, the page switches back to
 * the tunnel list instead of drawing.
 */
#include <imgui_internal.h>

#include <algorithm>
#include <optional>

#include "format/format.h"
#include "gui/frame_request.h"
#include "gui/look.h"
#include "gui/pages/detail.h"
#include "gui/pages/layout.h"
#include "gui/pages/pages.h"
#include "gui/pages/tunnel_list.h"
#include "gui/widgets.h"

namespace vardune::gui {
namespace {

using layout::Box;
using layout::Row;
using layout::space;
using layout::text_size;

constexpr float kQrSide = 176;

// The status row: items 6 apart, continuing on the next line (4 below) when the row is full.
class Flow {
 public:
  // The row's left and right edges are fixed from the cursor and the free width at construction;
  // at_ is the top-left corner where the next item goes.
  Flow() : left_(ImGui::GetCursorScreenPos().x), right_(left_ + ImGui::GetContentRegionAvail().x) {
    at_ = ImGui::GetCursorScreenPos();
  }
  // A text wider than a whole line (a long target) is cut with "…" at the line's end.
  void text(std::string_view text, Family family, Color color, std::string_view mark = {}) {
    const ImVec2 size = text_size(family, 12.5f, text);
    // place may wrap to a new line first. room is then measured from the item's actual left edge,
    // so an item wider than the line is cut with an ellipsis rather than overflowing.
    const float left = place(size);
    const float room = right_ - left;
    const float top = ImGui::GetCursorScreenPos().y;
    layout::ellipsis_label(text, family, 12.5f, color, room);
    // The named rectangle is clipped to the room as well, so the probe sees the width that was
    // actually drawn.
    if (!mark.empty() && control_names_wanted()) name_control(mark, {left, top, left + std::min(size.x, room), top + size.y});
  }
  void dot(Color color) {
    place(ImVec2(8, 8));
    layout::status_dot(color);
  }
  // at_.y is the top of the last line and line_ its height. The Dummy reserves the row's full
  // height so that content after the Flow starts below it, which requires the Flow to end before
  // anything else is drawn.
  ~Flow() {
    ImGui::SetCursorScreenPos(ImVec2(left_, at_.y));
    ImGui::Dummy(ImVec2(right_ - left_, line_));
  }

 private:
  // Items of the row are centred on a line of the text's height. Returns the item's left edge.
  float place(ImVec2 size) {
    // Every line is as tall as one line of 12.5 px proportional text, whatever the item.
    const float line = text_size(Family::kProportional, 12.5f, "A").y;
    // A wrap happens only when the line already holds an item. An item wider than the whole line
    // therefore starts on its own line instead of wrapping again and again.
    if (at_.x > left_ && at_.x + size.x > right_) {
      at_ = ImVec2(left_, at_.y + line_ + 4);
      line_ = 0;
    }
    line_ = std::max(line_, line);
    const float left = at_.x;
    // Each item is offset vertically within the line height, so the 8 px dot and the text share
    // one centre.
    ImGui::SetCursorScreenPos(ImVec2(left, at_.y + layout::centred(line, size.y)));
    // The cursor advances by the clipped width plus the 6 px gap, so a cut item does not push
    // later items off the line.
    at_.x += std::min(size.x, right_ - left) + 6;
    return left;
  }
  float left_, right_;
  ImVec2 at_;
  float line_ = 0;
};

void tunnel_detail_header(const TunnelView& tunnel, Instant now) {
  Flow flow;
  flow.dot(layout::tone_color(status_tone(tunnel.status)));
  flow.text(status_word(tunnel.status), Family::kProportional, TEXT_LABEL);
  flow.text("·", Family::kProportional, TEXT_MUTED);
  flow.text(kind_word(tunnel.kind), Family::kProportional, TEXT_LABEL);
  flow.text("·", Family::kProportional, TEXT_MUTED);
  flow.text(tunnel.target, Family::kMonospace, TEXT_LABEL, "detail-target");
  flow.text("·", Family::kProportional, TEXT_MUTED);
  flow.text("started " + format::relative_time(tunnel.started, now), Family::kProportional, TEXT_MUTED);
}

// next puts every button after the first on the same line, 8 px apart. "Open in browser" needs a
// public URL, Dashboard needs the tunnel info, and Stop is always drawn.
void tunnel_detail_actions(AppState& state, Effects& effects, const TunnelView& tunnel, const std::string& server,
                           bool& stop) {
  bool first = true;
  auto next = [&] {
    if (!first) ImGui::SameLine(0, 8);
    first = false;
  };
  if (tunnel.info && tunnel.info->url) {
    next();
    if (layout::mark("Open in browser", styled_button("Open in browser", ButtonKind::Secondary, 0)).clicked) state.open_web_url(effects, *tunnel.info->url);
  }
  if (tunnel.info) {
    next();
    if (layout::mark("Dashboard", styled_button("Dashboard", ButtonKind::Secondary, 0)).clicked) {
      state.open_web_url(effects, dashboard_url(server, tunnel.info->id));
    }
  }
  next();
  if (layout::mark("Stop", styled_button("Stop", ButtonKind::Danger, 0)).clicked) stop = true;
}

void share_command(AppState& state, Effects& effects, TunnelView& tunnel, const std::string& text) {
  Box box({.fill = FIELD_FILL, .stroke = FIELD_STROKE, .radius = 10, .left = 12, .right = 12, .top = 6, .bottom = 6});
  // The copied state is read once, before drawing, so the label, the button size and the redraw
  // request below agree within the frame.
  const bool copied = state.copied_recently(tunnel);
  const std::string_view label = copied ? "Copied" : "Copy";
  const ImVec2 button = layout::button_size(label, ButtonKind::Ghost);
  {
    Row row(button.y, 8);
    row.next_right(button);
    // The "copy" scope plus the tunnel id keeps this button's ImGui id apart from other buttons
    // with the same label.
    ImGui::PushID("copy");
    ImGui::PushID(static_cast<int>(tunnel.id));
    const bool copy = layout::mark("copy", styled_button(label, ButtonKind::Ghost, 0)).clicked;
    ImGui::PopID();
    ImGui::PopID();
    // Measured after the button is placed at the right, so the text only gets the width left of
    // it.
    const float room = row.remaining();
    const ImVec2 size = text_size(Family::kMonospace, 13, text);
    row.next(ImVec2(std::min(size.x, room), size.y));
    layout::ellipsis_label(text, Family::kMonospace, 13, TEXT_LABEL, room);
    if (copy) {
      // The "Copied" timestamp is set only when the clipboard accepted the text; otherwise a
      // notice replaces the label change.
      if (effects.copy_to_clipboard(text)) {
        tunnel.copied_at = state.now();
      } else {
        state.push_notice("Could not copy to the clipboard", true);
      }
    }
  }
  // "Copied" turns back into "Copy" without input.
  if (copied) {
    // left is the rest of kCopiedFor, with the elapsed time clamped at zero if now reads earlier
    // than copied_at. The next frame is requested when it runs out, never sooner than 1 ms, so a
    // request is still made when left is zero or negative.
    const auto left = kCopiedFor - std::max(state.now() - *tunnel.copied_at, Instant::duration::zero());
    request_frame(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left), std::chrono::milliseconds(1)));
  }
}

// The QR texture of `link`, made when the link of this tunnel changed; 0 when it cannot be made.
ImTextureID qr_texture(App& app, WindowControl& window, std::uint64_t id, const std::string& link) {
  auto it = app.qr_textures.find(id);
  // A cache hit needs both the same tunnel id and the same link text; the stored texture is
  // returned even when it is 0.
  if (it != app.qr_textures.end() && it->second.first == link) {
    return reinterpret_cast<ImTextureID>(it->second.second);
  }
  // The old texture is released before a new one replaces it; a stored 0 has nothing to free.
  if (it != app.qr_textures.end() && it->second.second) window.free_texture(it->second.second);
  std::uintptr_t texture = 0;
  if (auto picture = qr_picture(link)) {
    // Nearest filtering keeps the one-pixel modules sharp when the image is scaled up to kQrSide.
    texture = window.upload_texture(picture->rgba.data(), picture->size, picture->size, /*nearest=*/true);
  }
  // A link that does not fit is remembered too, so that it is not encoded again every frame.
  app.qr_textures[id] = {link, texture};
  return reinterpret_cast<ImTextureID>(texture);
}

void qr_code(App& app, WindowControl& window, TunnelView& tunnel, const std::string& link) {
  space(8);
  if (layout::mark("qr-toggle", styled_button(tunnel.show_qr ? "Hide QR code" : "Show QR code", ButtonKind::Ghost, 0)).clicked) {
    tunnel.show_qr = !tunnel.show_qr;
  }
  if (!tunnel.show_qr) return;
  const ImTextureID texture = qr_texture(app, window, tunnel.id, link);
  // When no texture could be made, only the toggle button shows and nothing is drawn below it.
  if (!texture) return;
  // The frame is 176 + 16 = 192 px wide with its 8 px padding on each side. It is centred by
  // shifting the cursor by half of the free width minus 192.
  const float side = kQrSide + 16;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (ImGui::GetContentRegionAvail().x - side) / 2);
  Box frame({.fill = TEXT, .radius = 12, .left = 8, .right = 8, .top = 8, .bottom = 8}, side);
  ImGui::Image(texture, ImVec2(kQrSide, kQrSide));
  layout::mark_last("qr-image");
}

void requests_table(const TunnelView& tunnel, Instant now) {
  if (tunnel.requests.empty()) {
    styled_label("No requests yet.", 13, TEXT_MUTED);
    return;
  }
  // Rows are 8 px apart, while the two lines inside a row are pushed to 2 px; each push is popped
  // in the same loop pass or after the loop.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 8));
  std::size_t drawn = 0;
  for (const auto& entry : tunnel.requests) {
    // drawn is counted before the check, so the loop stops on the 101st entry and at most
    // kTableRows rows are drawn. Inside the row, drawn == 1 means the first row.
    if (drawn++ == kTableRows) break;
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 2));
    {
      Row row(18, 8);
      row.next(ImVec2(44, 18));
      const std::string method = method_cell(entry.log);
      const ImVec2 at = ImGui::GetCursorScreenPos();
      ImGui::Dummy(ImVec2(44, 18));
      ImDrawList* draw = ImGui::GetWindowDrawList();
      ImFont* mono12 = font(Family::kMonospace, 12);
      // The method is painted straight onto the draw list inside a 44×18 Dummy, 3 px down ((18 −
      // 12) / 2) to centre 12 px text.
      draw->AddText(mono12, 12, ImVec2(at.x, at.y + (18 - 12) / 2.0f), im_color(TEXT), method.data(),
                    method.data() + method.size());
      // Several rows of the same clipped cell would otherwise spill into the path.
      row.next_right(ImVec2(48, 18));
      const std::string ms = std::to_string(entry.log.duration) + "ms";
      const ImVec2 cell = ImGui::GetCursorScreenPos();
      ImGui::Dummy(ImVec2(48, 18));
      const ImVec2 ms_size = text_size(Family::kMonospace, 11.5f, ms);
      // Right-aligned inside the 48 px cell: the x position is the cell's left edge plus 48 minus
      // the text width.
      draw->AddText(font(Family::kMonospace, 11.5f), 11.5f, ImVec2(cell.x + 48 - ms_size.x, cell.y + (18 - ms_size.y) / 2),
                    im_color(TEXT_MUTED), ms.data(), ms.data() + ms.size());
      const std::string status = std::to_string(entry.log.status);
      row.next_right(text_size(Family::kMonospace, 12, status));
      layout::text(status, Family::kMonospace, 12, layout::tone_color(http_status_tone(entry.log.status)));
      if (drawn == 1) layout::mark_last("request-0-status");
      // The path takes whatever width the fixed cells leave and is cut with an ellipsis to fit.
      const float room = row.remaining();
      const ImVec2 path = text_size(Family::kMonospace, 12, entry.log.path);
      row.next(ImVec2(std::min(path.x, room), path.y));
      layout::ellipsis_label(entry.log.path, Family::kMonospace, 12, TEXT_LABEL, room);
    }
    // The second line is indented 52 px, the 44 px method cell plus the 8 px gap, so it starts
    // under the path.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 52);
    layout::ellipsis_label(request_detail_line(entry, now), Family::kProportional, 11.5f, TEXT_MUTED,
                           ImGui::GetContentRegionAvail().x);
    ImGui::PopStyleVar();
    ImGui::EndGroup();
  }
  ImGui::PopStyleVar();
}

void connections_table(const TunnelView& tunnel) {
  if (tunnel.connections.empty()) {
    styled_label("No connections yet.", 13, TEXT_MUTED);
    return;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 8));
  std::size_t drawn = 0;
  for (const auto& connection : tunnel.connections) {
    if (drawn++ == kTableRows) break;
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 2));
    {
      // The row is one 12 px monospace line high, so the dot and texts centre on that.
      Row row(text_size(Family::kMonospace, 12, "A").y, 8);
      row.next(ImVec2(8, 8));
      layout::status_dot(connection.open ? GREEN : TEXT_MUTED);
      row.next(text_size(Family::kMonospace, 12, connection.protocol));
      layout::text(connection.protocol, Family::kMonospace, 12, TEXT);
      const std::string summary = connection_summary(connection);
      // An empty summary (an open connection without a label) adds no right cell, which leaves the
      // address more room.
      if (!summary.empty()) {
        row.next_right(text_size(Family::kMonospace, 11.5f, summary));
        layout::text(summary, Family::kMonospace, 11.5f, TEXT_MUTED);
      }
      const float room = row.remaining();
      const ImVec2 ip = text_size(Family::kMonospace, 12, connection.ip);
      row.next(ImVec2(std::min(ip.x, room), ip.y));
      layout::ellipsis_label(connection.ip, Family::kMonospace, 12, TEXT_LABEL, room);
    }
    if (auto detail = connection_detail_line(connection)) {
      // Indented 16 px, the 8 px dot plus the 8 px gap, so the detail lines up with the protocol.
      ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 16);
      layout::ellipsis_label(*detail, Family::kProportional, 11.5f, TEXT_MUTED, ImGui::GetContentRegionAvail().x);
    }
    ImGui::PopStyleVar();
    ImGui::EndGroup();
  }
  ImGui::PopStyleVar();
}

}  // namespace

void detail_page(App& app, WindowControl& window, Effects& effects, std::uint64_t id) {
  AppState& state = app.state;
  TunnelView* found = state.find_tunnel(id);
  // The tunnel may have been removed since the page was chosen; the list is shown from the next
  // frame.
  if (!found) {
    state.page = Page::Tunnels{};
    return;
  }
  TunnelView& tunnel = *found;
  const std::string server = state.server_text();
  const Instant now = state.now();
  bool stop = false;

  // Read now but applied at the end, so the rest of the page is still drawn in this frame.
  const bool back = layout::mark("back", back_link()).clicked;
  space(12);
  const std::string title = display_name(tunnel);
  layout::ellipsis_label(title, Family::kSemibold, 20, TEXT, ImGui::GetContentRegionAvail().x);
  space(6);
  tunnel_detail_header(tunnel, now);
  if (tunnel.access) {
    space(4);
    styled_label_owned("Access: " + *tunnel.access, 12.5f, TEXT_LABEL);
  }
  if (tunnel.probe_error) {
    space(4);
    styled_label(*tunnel.probe_error, 12.5f, AMBER);
  }
  space(12);
  tunnel_detail_actions(state, effects, tunnel, server, stop);
  space(12);
  if (auto lost = reconnect_line(tunnel.status)) {
    colored_line(*lost, AMBER);
    space(12);
  }
  // Without tunnel info, or when share_link gives none, the spinner appears only while the status
  // is Connecting; otherwise nothing is drawn in this place.
  const std::optional<std::string> link = tunnel.info ? share_link(*tunnel.info, server) : std::nullopt;
  if (link) {
    share_command(state, effects, tunnel, share_text(*tunnel.info, *link));
    qr_code(app, window, tunnel, *link);
  } else if (tunnel.status.is<TunnelStatus::Connecting>()) {
    const ImVec2 words = text_size(Family::kProportional, 14, "Connecting to the server...");
    // The row is at least 18 px high so the 18 px spinner fits next to the text.
    Row row(std::max(words.y, 18.0f), 8);
    row.next(ImVec2(18, 18));
    layout::spinner();
    row.next(words);
    layout::text("Connecting to the server...", Family::kProportional, 14, TEXT_LABEL);
  }
  space(20);
  // TCP tunnels count open connections; the others show request_count, which is kept apart from
  // the stored request entries the table draws.
  const bool tcp = tunnel.kind == TunnelKind::kTcp;
  if (tcp) {
    section_header("Connections", std::to_string(open_connections(tunnel.connections)) + " open");
  } else {
    section_header("Requests", std::to_string(tunnel.request_count) + " so far");
  }
  {
    Box box({.fill = FIELD_FILL, .stroke = FIELD_STROKE, .radius = 14});
    if (tcp) {
      connections_table(tunnel);
    } else {
      requests_table(tunnel, now);
    }
  }

  // Stop and back are applied only after the last use of the tunnel reference.
  if (stop) state.stop_tunnel_with_reopen(id);
  if (back) state.page = Page::Tunnels{};
}

}  // namespace vardune::gui

#include "gui/widgets.h"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "gui/frame_request.h"
#include "gui/look.h"

namespace vardune::gui {
namespace {

// The switch glides between its ends in this time; the toolkit of the design animates booleans
// over 1/12 s.
constexpr float kAnimationSeconds = 1.0f / 12.0f;
constexpr float kInteractionHeight = 30;

Response last_item(bool clicked = false) {
  Response r;
  r.id = ImGui::GetItemID();
  r.min = ImGui::GetItemRectMin();
  r.max = ImGui::GetItemRectMax();
  r.hovered = ImGui::IsItemHovered();
  r.clicked = clicked || ImGui::IsItemClicked();
  return r;
}

Response label(std::string_view text, ImFont* face, Color color) {
  ImGui::PushFont(face);
  ImGui::PushStyleColor(ImGuiCol_Text, im_color(color));
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  return last_item();
}

bool layout_disabled() { return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0; }

ImVec2 text_size(ImFont* face, float size, std::string_view text, float wrap = 0.0f) {
  return face->CalcTextSizeA(size, FLT_MAX, wrap, text.data(), text.data() + text.size());
}

void draw_text(ImVec2 at, ImFont* face, float size, Color color, std::string_view text, float wrap = 0.0f) {
  ImGui::GetWindowDrawList()->AddText(face, size, at, im_color(color), text.data(), text.data() + text.size(),
                                      wrap);
}

// Allocates `size` at the cursor as one clickable item named `id`. False when it is clipped:
// nothing is to be painted then.
bool clickable(ImGuiID id, ImVec2 size, Response& response) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImRect bb(window->DC.CursorPos, ImVec2(window->DC.CursorPos.x + size.x, window->DC.CursorPos.y + size.y));
  ImGui::ItemSize(size);
  response.id = id;
  response.min = bb.Min;
  response.max = bb.Max;
  if (!ImGui::ItemAdd(bb, id)) return false;
  bool hovered = false, held = false;
  response.clicked = button_behavior(bb.Min, bb.Max, id, &hovered, &held);
  response.hovered = hovered && !layout_disabled();
  if (response.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return true;
}

// A press this soon after one made before a control appeared, at the same place (within the
// toolkit's double-click distance), is the rest of that click: the second of a double click, as
// slow as desktops accept one by default. Elsewhere or later it is a click of its own.
constexpr std::uint32_t kRepeatMs = 500;

// A press's time in milliseconds, wrapping: only differences of recent presses are compared.
std::uint32_t press_ms(double seconds) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds * 1000));
}

// Whether the press in this frame may go to the item `id`, which is on screen in this frame. The
// item's window keeps, under ids of its own derived from the item's, the frame the item was last
// drawn in and the last press that belongs to a click begun before it appeared.
bool may_take_press(ImGuiID id) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID drawn_key = ImHashStr("##drawn-in", 0, id);
  const ImGuiID earlier_key = ImHashStr("##earlier-press", 0, id);
  const ImGuiID earlier_ms_key = ImHashStr("##earlier-press-ms", 0, id);
  const ImGuiID earlier_x_key = ImHashStr("##earlier-press-x", 0, id);
  const ImGuiID earlier_y_key = ImHashStr("##earlier-press-y", 0, id);
  auto remember = [&](bool pressed, std::uint32_t ms, ImVec2 at) {
    storage->SetBool(earlier_key, pressed);
    storage->SetInt(earlier_ms_key, static_cast<int>(ms));
    storage->SetFloat(earlier_x_key, at.x);
    storage->SetFloat(earlier_y_key, at.y);
  };
  const ImGuiIO& io = ImGui::GetIO();
  const int frame = ImGui::GetFrameCount();
  const bool appeared = storage->GetInt(drawn_key, -2) != frame - 1;
  storage->SetInt(drawn_key, frame);
  constexpr int kLeft = ImGuiMouseButton_Left;
  if (appeared) {
    // The last press made so far (none before the first).
    remember(io.MouseClickedLastCount[kLeft] > 0, press_ms(io.MouseClickedTime[kLeft]), io.MouseClickedPos[kLeft]);
  }
  if (!io.MouseClicked[kLeft]) return true;
  const std::uint32_t now = press_ms(io.MouseClickedTime[kLeft]);
  const ImVec2 at = io.MouseClickedPos[kLeft];
  const ImVec2 earlier(storage->GetFloat(earlier_x_key), storage->GetFloat(earlier_y_key));
  const float dx = at.x - earlier.x, dy = at.y - earlier.y;
  const bool repeats = storage->GetBool(earlier_key) &&
                       now - static_cast<std::uint32_t>(storage->GetInt(earlier_ms_key)) < kRepeatMs &&
                       dx * dx + dy * dy < io.MouseDoubleClickMaxDist * io.MouseDoubleClickMaxDist;
  // Seen in the frame the item appeared in, the press was made while the person still saw what
  // was there before.
  const bool take = !appeared && !repeats;
  remember(!take, now, at);
  return take;
}

}  // namespace

bool button_behavior(ImVec2 min, ImVec2 max, ImGuiID id, bool* hovered, bool* held) {
  const ImRect bb(min, max);
  if (may_take_press(id)) return ImGui::ButtonBehavior(bb, id, hovered, held);
  // The press is left to nobody: the item shows its hover but does not become active, so the
  // release that follows clicks nothing.
  *hovered = ImGui::ItemHoverable(bb, id);
  *held = false;
  return false;
}

bool invisible_button(const char* id, ImVec2 size) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return false;
  const ImGuiID item = window->GetID(id);
  const ImRect bb(window->DC.CursorPos, ImVec2(window->DC.CursorPos.x + size.x, window->DC.CursorPos.y + size.y));
  ImGui::ItemSize(size);
  if (!ImGui::ItemAdd(bb, item)) return false;
  bool hovered = false, held = false;
  return button_behavior(bb.Min, bb.Max, item, &hovered, &held);
}

Response heading_label(std::string_view text, float size, Family family) {
  return label(text, font(family, size), TEXT);
}

Response styled_label(std::string_view text, float size, Color color) {
  return label(text, font(Family::kProportional, size), color);
}

Response styled_label_owned(std::string text, float size, Color color) { return styled_label(text, size, color); }

Response mono_label(std::string_view text, float size, Color color) {
  return label(text, font(Family::kMonospace, size), color);
}

Response mono_label_owned(std::string text, float size, Color color) { return mono_label(text, size, color); }

ImGuiID text_field_id(std::string_view id) {
  return ImHashStr("##field", 0, ImHashStr(id.data(), id.size()));
}

Response text_field(std::string_view id, std::string& text, const TextFieldSpec& spec) {
  ImGuiContext& g = *GImGui;
  const ImGuiID field = text_field_id(id);
  bool focused = g.ActiveId == field;
  bool left_by_escape = false;
  // The toolkit's field would put back the text it had when editing began; here Escape only
  // gives up the focus and keeps what was typed.
  if (focused && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
    ImGui::ClearActiveID();
    focused = false;
    left_by_escape = true;
  }
  const float width = spec.width.value_or(ImGui::GetContentRegionAvail().x);
  ImFont* face = font(spec.monospace ? Family::kMonospace : Family::kProportional, 15);

  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(g.Style.ItemSpacing.x, 6));
  if (spec.label) styled_label(*spec.label, 13, TEXT_LABEL);

  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max(min.x + width, min.y + face->FontSize + 18);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  framed_rect(draw, min, max, FIELD_FILL, focused ? TEAL : FIELD_STROKE, 12);

  // The editor covers the whole frame (its padding is the frame's margin), so a click anywhere on
  // the frame focuses it; its own frame is invisible.
  ImGui::PushFont(face);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(14, 9));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Text, im_color(TEXT));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, im_color(TEXT_MUTED));
  ImGui::SetNextItemWidth(width);
  ImGui::PushOverrideID(ImHashStr(id.data(), id.size()));
  Response response;
  response.changed = ImGui::InputTextWithHint("##field", spec.hint.c_str(), &text,
                                              spec.password ? ImGuiInputTextFlags_Password : 0);
  ImGui::PopID();
  response.id = ImGui::GetItemID();
  response.min = min;
  response.max = max;
  response.hovered = ImGui::IsItemHovered();
  response.clicked = ImGui::IsItemClicked();
  response.has_focus = ImGui::IsItemActive();
  response.lost_focus = left_by_escape || ImGui::IsItemDeactivated();
  ImGui::PopStyleColor(5);
  ImGui::PopStyleVar(2);
  ImGui::PopFont();
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  return response;
}

Response styled_button(std::string_view text, ButtonKind kind, float min_width) {
  const std::string_view shown = text.substr(0, text.find("##"));
  ImFont* face = font(kind == ButtonKind::Primary ? Family::kSemibold : Family::kProportional, 14);
  const ImVec2 measured = text_size(face, 14, shown);
  ImVec2 size(measured.x + 32, std::max(measured.y + 14, 34.0f));
  if (!std::isnan(min_width) && min_width > size.x) size.x = min_width;

  Response response;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // Salted, so that a button without text still has an id of its own.
  ImGui::PushID("##button");
  const ImGuiID id = window->GetID(text.data(), text.data() + text.size());
  ImGui::PopID();
  if (!clickable(id, size, response)) return response;

  const bool disabled = layout_disabled();
  const bool hovered = response.hovered;
  std::optional<Color> fill, outline;
  Color ink = TEXT;
  switch (kind) {
    case ButtonKind::Primary:
      fill = disabled ? CONTROL_FILL : hovered ? PRIMARY_HOVER : PRIMARY;
      ink = ON_PRIMARY;
      break;
    case ButtonKind::Secondary:
      if (hovered) fill = CONTROL_FILL;
      outline = HAIRLINE;
      ink = TEXT;
      break;
    case ButtonKind::Ghost:
      if (hovered) fill = CONTROL_FILL;
      ink = hovered ? TEXT : TEXT_LABEL;
      break;
    case ButtonKind::Danger:
      if (hovered) fill = RED_TINT;
      else outline = HAIRLINE;
      ink = hovered ? RED : TEXT_LABEL;
      break;
  }
  if (disabled) ink = TEXT_MUTED;

  ImDrawList* draw = window->DrawList;
  framed_rect(draw, response.min, response.max, fill, outline, 12);
  if (!shown.empty()) {
    ImVec2 centre((response.min.x + response.max.x) / 2, (response.min.y + response.max.y) / 2);
    draw_text(ImVec2(centre.x - measured.x / 2, centre.y - measured.y / 2), face, 14, ink, shown);
  }
  return response;
}

Response toggle_row(std::string_view title, std::string_view description, bool& value) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float avail = ImGui::GetContentRegionAvail().x;
  const float column = std::max(1.0f, avail - 52);
  ImFont* title_face = font(Family::kProportional, 14);
  ImFont* description_face = font(Family::kProportional, 12.5f);
  const ImVec2 title_size = text_size(title_face, 14, title, column);
  ImVec2 description_size(0, 0);
  if (!description.empty()) description_size = text_size(description_face, 12.5f, description, column);
  const float column_height = title_size.y + (description.empty() ? 0 : 2 + description_size.y);
  const float row_height = std::max({column_height, kInteractionHeight, 20.0f});

  const float top = start.y + (row_height - column_height) / 2;
  draw_text(ImVec2(start.x, top), title_face, 14, TEXT, title, column);
  if (!description.empty()) {
    draw_text(ImVec2(start.x, top + title_size.y + 2), description_face, 12.5f, TEXT_MUTED, description, column);
  }

  // The switch is named by its title, which no other row of a page shares.
  const ImGuiID id = window->GetID(title.data(), title.data() + title.size());
  ImGui::SetCursorScreenPos(ImVec2(start.x + avail - 36, start.y + (row_height - 20) / 2));
  Response response;
  bool visible = clickable(id, ImVec2(36, 20), response);
  if (response.clicked) {
    value = !value;
    response.changed = true;
    ImGui::MarkItemEdited(id);
  }

  ImGuiStorage* storage = ImGui::GetStateStorage();
  float* t = storage->GetFloatRef(id, value ? 1.0f : 0.0f);
  const float target = value ? 1.0f : 0.0f;
  if (*t != target) {
    float step = ImGui::GetIO().DeltaTime / kAnimationSeconds;
    *t = *t < target ? std::min(target, *t + step) : std::max(target, *t - step);
    request_frame();
  }

  if (visible) {
    ImDrawList* draw = window->DrawList;
    const ImRect track = snapped(response.min, response.max);
    const ImVec2 min = track.Min, max = track.Max;
    if (value) {
      framed_rect(draw, min, max, TEAL, std::nullopt, 10);
    } else {
      framed_rect(draw, min, max, CONTROL_FILL, HAIRLINE, 10);
    }
    const float x = (1 - *t) * (min.x + 10) + *t * (max.x - 10);
    draw->AddCircleFilled(ImVec2(x, (min.y + max.y) / 2), 7, im_color(value ? ON_PRIMARY : TEXT_LABEL), 24);
  }

  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(avail, row_height));
  return response;
}

void section_header(std::string_view title, std::optional<std::string_view> subtitle) {
  float bottom = heading_label(title, 16, Family::kSemibold).max.y;
  if (subtitle) {
    // Centred against the heading, as in a row whose items are centred vertically.
    ImGui::SameLine(0, 10);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (16 - 13) / 2.0f);
    bottom = std::max(bottom, styled_label(*subtitle, 13, TEXT_MUTED).max.y);
  }
  // The next item goes 4 px below the row's item spacing. The cursor is placed, not moved by an
  // item: a Dummy would bring the spacing along a second time, and the subtitle, lowered to
  // centre it, would push the next line down by its offset.
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, bottom + ImGui::GetStyle().ItemSpacing.y + 4));
}

Response back_link() {
  constexpr std::string_view kText = "Tunnels";
  ImFont* face = font(Family::kProportional, 13);
  const ImVec2 measured = text_size(face, 13, kText);
  Response response;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (!clickable(window->GetID("##back-link"), ImVec2(measured.x + 20, std::max(measured.y, 14.0f)), response)) {
    return response;
  }
  const ImU32 ink = im_color(response.hovered ? TEXT : TEXT_MUTED);
  const float x0 = response.min.x;
  const float cy = (response.min.y + response.max.y) / 2;
  ImDrawList* draw = window->DrawList;
  draw->AddLine(ImVec2(x0 + 11, cy), ImVec2(x0 + 1, cy), ink, 1.4f);
  draw->AddLine(ImVec2(x0 + 1, cy), ImVec2(x0 + 4.2f, cy - 3.2f), ink, 1.4f);
  draw->AddLine(ImVec2(x0 + 1, cy), ImVec2(x0 + 4.2f, cy + 3.2f), ink, 1.4f);
  draw->AddText(face, 13, ImVec2(x0 + 20, cy - measured.y / 2), ink, kText.data(), kText.data() + kText.size());
  return response;
}

void colored_line(std::string_view text, Color color) {
  ImFont* face = font(Family::kProportional, 13.5f);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const float wrap = std::max(1.0f, width - 28);
  const ImVec2 measured = text_size(face, 13.5f, text, wrap);
  const ImVec2 end(start.x + width, start.y + measured.y + 20);
  ImGui::GetWindowDrawList()->AddRectFilled(start, end, im_color(tint(color, 33)), 10);
  draw_text(ImVec2(start.x + 14, start.y + 10), face, 13.5f, color, text, wrap);
  ImGui::Dummy(ImVec2(width, end.y - start.y));
}

void access_mode_combo(std::string_view selected, const std::function<void()>& options) {
  const std::string shown(selected);
  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
  if (ImGui::BeginCombo("##vardune-access-mode", shown.c_str())) {
    options();
    ImGui::EndCombo();
  }
}

}  // namespace vardune::gui

/*
 * Implements the shared page layout pieces on top of Dear ImGui's internal window state. Box
 * splits the window's draw list into two channels: content is drawn into the front channel, and
 * the frame is painted into the back one only at end(), once the content's height is known. While
 * it is open, Box also narrows the window's work and content rectangles, and end() restores them.
 * Row places items by moving the cursor, and when it goes out of scope it reserves its full width
 * and height as one dummy item. The glyph and label helpers reserve a fixed cell with a Dummy,
 * then draw into the window's draw list from the cell's top-left corner.
 */
#include "gui/pages/layout.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "gui/frame_request.h"
#include "gui/look.h"

namespace vardune::gui::layout {

// Moves the cursor directly instead of adding an item, so no ItemSpacing is added for the gap
// itself.
void space(float px) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + px); }

// kMuted, and any value the switch does not list, falls out of the switch and gets TEXT_MUTED.
Color tone_color(Tone tone) {
  switch (tone) {
    case Tone::kLabel: return TEXT_LABEL;
    case Tone::kGreen: return GREEN;
    case Tone::kTeal: return TEAL;
    case Tone::kAmber: return AMBER;
    case Tone::kRed: return RED;
    case Tone::kMuted: break;
  }
  return TEXT_MUTED;
}

ImVec2 text_size(Family family, float size, std::string_view text) {
  // FLT_MAX as the maximum width and 0 as the wrap width keep the measurement to one unwrapped
  // line.
  return font(family, size)->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
}

ImVec2 button_size(std::string_view text, ButtonKind kind, float min_width) {
  // Only the part before "##" is shown, so only it is measured; when "##" is absent, find returns
  // npos and substr keeps the whole text.
  const std::string_view shown = text.substr(0, text.find("##"));
  const ImVec2 measured = text_size(kind == ButtonKind::Primary ? Family::kSemibold : Family::kProportional, 14, shown);
  // Adds 32 px of horizontal and 14 px of vertical padding, with a 34 px minimum height; text of
  // 60 × 17 gives 92 × 34, unless min_width is larger.
  return ImVec2(std::max(measured.x + 32, min_width), std::max(measured.y + 14, 34.0f));
}

Box::Box(const BoxStyle& style, std::optional<float> width) : style_(style) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  start_ = window->DC.CursorPos;
  width_ = width.value_or(ImGui::GetContentRegionAvail().x);
  // Channel 1 takes the content and channel 0 is kept for the frame, which is painted later but
  // ends up underneath after the merge.
  splitter_.Split(window->DrawList, 2);
  splitter_.SetCurrentChannel(window->DrawList, 1);
  // The content sees the box's inner width as the available width, for wrapping and for the
  // widgets that fill it.
  saved_work_max_ = window->WorkRect.Max.x;
  saved_content_max_ = window->ContentRegionRect.Max.x;
  const float inner_right = start_.x + width_ - style_.right;
  window->WorkRect.Max.x = inner_right;
  window->ContentRegionRect.Max.x = inner_right;
  // Content starts inside the left and top margins; the group gathers its extent so that end() can
  // read the content's bottom.
  ImGui::SetCursorScreenPos(ImVec2(start_.x + style_.left, start_.y + style_.top));
  ImGui::BeginGroup();
}

Box::Result Box::end(ImGuiID id, const std::optional<BoxStyle>& hovered_style) {
  // end() may be called explicitly and again by the destructor; the second call only returns the
  // stored result and leaves the window alone.
  if (!open_) return result_;
  open_ = false;
  ImGui::EndGroup();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  window->WorkRect.Max.x = saved_work_max_;
  window->ContentRegionRect.Max.x = saved_content_max_;
  // After EndGroup the last item is the group, so this is the bottom of the content.
  const float content_bottom = ImGui::GetItemRectMax().y;
  // An empty box is still top + bottom tall, because the max keeps the bottom at or below the top
  // margin.
  const ImRect rect(start_, ImVec2(start_.x + width_, std::max(content_bottom, start_.y + style_.top) + style_.bottom));
  result_.rect = rect;

  // The cursor goes back to the box's top-left so that ItemSize registers the whole box as one
  // item and leaves the cursor below it.
  ImGui::SetCursorScreenPos(start_);
  ImGui::ItemSize(rect.GetSize());
  // With id 0 the rect is still registered for layout but gets no interaction; when ItemAdd
  // returns false (the box is clipped), hovered and clicked stay false.
  if (ImGui::ItemAdd(rect, id) && id != 0) {
    bool hovered = false, held = false;
    result_.clicked = button_behavior(rect.Min, rect.Max, id, &hovered, &held);
    result_.hovered = hovered;
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  // The hovered look is used only when interaction ran, the pointer is over the box and a hovered
  // style was given.
  const BoxStyle& look = result_.hovered && hovered_style ? *hovered_style : style_;

  ImDrawList* draw = window->DrawList;
  // The frame goes into the back channel, so after Merge it lies behind the content drawn earlier.
  splitter_.SetCurrentChannel(draw, 0);
  framed_rect(draw, rect.Min, rect.Max, look.fill, look.stroke, look.radius);
  splitter_.Merge(draw);
  return result_;
}

// Closing on destruction keeps the window's rectangles and the splitter balanced when end() is
// never called.
Box::~Box() { end(); }

Row::Row(float height, float gap)
    : start_(ImGui::GetCursorScreenPos()), width_(ImGui::GetContentRegionAvail().x), height_(height), gap_(gap) {
  left_ = start_.x;
  right_ = start_.x + width_;
}

void Row::next(ImVec2 size) {
  // The gap goes only between items, never before the first item on each side.
  if (!first_left_) left_ += gap_;
  first_left_ = false;
  ImGui::SetCursorScreenPos(ImVec2(left_, start_.y + centred(height_, size.y)));
  left_ += size.x;
}

void Row::next_right(ImVec2 size) {
  if (!first_right_) right_ -= gap_;
  first_right_ = false;
  // Right-hand items grow leftward: the edge moves first, then the item is placed at the new edge.
  right_ -= size.x;
  ImGui::SetCursorScreenPos(ImVec2(right_, start_.y + centred(height_, size.y)));
}

float Row::remaining() const {
  // Deducts one gap for each side that already has an item, since the next item there would need
  // it; with left at 100, right at 250, both sides used and a gap of 8, this gives 250 − 100 − 16
  // = 134.
  return std::max(0.0f, right_ - left_ - (first_left_ ? 0 : gap_) - (first_right_ ? 0 : gap_));
}

Row::~Row() {
  // Reserves the whole row as one item from its start, so the cursor ends below the row whatever
  // its items did.
  ImGui::SetCursorScreenPos(start_);
  ImGui::Dummy(ImVec2(width_, height_));
}

bool entered(const Response& field) {
  // Needs the field to lose focus in the same frame that Enter is pressed (key repeat ignored), so
  // leaving the field with Tab or a click does not submit.
  return field.lost_focus && (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                              ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false));
}

void centre_next(float width) {
  // When the item is wider than the region, the offset is clamped to 0 so the cursor never moves
  // left.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (ImGui::GetContentRegionAvail().x - width) / 2));
}

void mark_last(std::string_view name) {
  if (!control_names_wanted()) return;
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  name_control(name, {min.x, min.y, max.x, max.y});
}

Consent consent_card(const ConsentCard& card, const std::function<void()>& details) {
  Box box({.fill = FIELD_FILL, .stroke = AMBER, .radius = 14});
  // The tighter spacing applies only to the question and the details; it is popped before the
  // buttons.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 4));
  heading_label(card.question, 15, Family::kSemibold);
  if (details) details();
  ImGui::PopStyleVar();
  space(6);
  const bool confirm = mark(card.confirm_mark, styled_button(card.confirm, ButtonKind::Primary, 0)).clicked;
  ImGui::SameLine(0, 8);
  const bool cancel = mark(card.cancel_mark, styled_button("Cancel", ButtonKind::Ghost, 0)).clicked;
  // Closes the box before returning, so the buttons drawn above sit inside its frame.
  box.end();
  // Confirm is checked first, so it wins if both report a click.
  if (confirm) return Consent::kConfirm;
  return cancel ? Consent::kCancel : Consent::kNone;
}

void status_dot(Color color) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(8, 8));
  // The circle is centred at (4, 4), the centre of the 8 × 8 cell.
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + 4, at.y + 4), 3.5f, im_color(color), 16);
}

void chevron(Color color) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(12, 14));
  // This is the centre of the 12 × 14 cell; the two strokes meet at (c.x + 2, c.y), so the chevron
  // is 4 px wide and 8 px tall.
  const ImVec2 c(at.x + 6, at.y + 7);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddLine(ImVec2(c.x - 2, c.y - 4), ImVec2(c.x + 2, c.y), im_color(color), 1.5f);
  draw->AddLine(ImVec2(c.x + 2, c.y), ImVec2(c.x - 2, c.y + 4), im_color(color), 1.5f);
}

void arrow(Color color) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(14, 14));
  const ImVec2 c(at.x + 7, at.y + 7);
  const ImU32 ink = im_color(color);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The shaft runs from −5 to +5 about the centre, and the two head strokes go back 3.2 px on each
  // axis from the tip, at 45°.
  draw->AddLine(ImVec2(c.x - 5, c.y), ImVec2(c.x + 5, c.y), ink, 1.4f);
  draw->AddLine(ImVec2(c.x + 5, c.y), ImVec2(c.x + 5 - 3.2f, c.y - 3.2f), ink, 1.4f);
  draw->AddLine(ImVec2(c.x + 5, c.y), ImVec2(c.x + 5 - 3.2f, c.y + 3.2f), ink, 1.4f);
}

void ellipsis_label(std::string_view text, Family family, float size, Color color, float max_width) {
  ImFont* face = font(family, size);
  const ImVec2 full = face->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
  // The reserved width is the text width capped at max_width, and never negative.
  const float width = std::max(0.0f, std::min(full.x, max_width));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, full.y));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  if (full.x <= max_width) {
    draw->AddText(face, size, at, im_color(color), text.data(), text.data() + text.size());
    return;
  }
  // The toolkit's ellipsis rendering uses the current font: lend it ours for the call.
  ImGui::PushFont(face);
  ImGui::PushStyleColor(ImGuiCol_Text, im_color(color));
  const float right = at.x + width;
  // Both the clip limit and the ellipsis limit are the right edge; passing the measured size
  // spares the text a second measurement.
  ImGui::RenderTextEllipsis(draw, at, ImVec2(right, at.y + full.y), right, right, text.data(),
                            text.data() + text.size(), &full);
  ImGui::PopStyleColor();
  ImGui::PopFont();
  // IsItemHovered refers to the Dummy reserved above, so the tooltip shows only for text that was
  // cut.
  if (ImGui::IsItemHovered()) {
    // The tooltip is placed inside the window; wrapped to the window's width, a text longer than
    // a line (a target is one long word) stays inside it too.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float wrap = std::max(
        1.0f, ImGui::GetIO().DisplaySize.x - 2 * (style.DisplaySafeAreaPadding.x + style.WindowPadding.x));
    ImGui::BeginTooltip();
    ImGui::PushFont(face);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::PopFont();
    ImGui::EndTooltip();
  }
}

void text(std::string_view text, Family family, float size, Color color) {
  // With FLT_MAX the text never counts as too wide, so it is always drawn whole and never gets a
  // tooltip.
  ellipsis_label(text, family, size, color, FLT_MAX);
}

void spinner() {
  constexpr float kSize = 18;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(kSize, kSize));
  // The arc turns at 6 radians a second; it spans 4.2 radians, which leaves a gap in the circle.
  const float turn = static_cast<float>(ImGui::GetTime()) * 6.0f;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 c(at.x + kSize / 2, at.y + kSize / 2);
  // The radius is 18 / 2 − 2 = 7, which keeps the 2 px stroke inside the 18 px cell.
  draw->PathArcTo(c, kSize / 2 - 2, turn, turn + 4.2f, 24);
  draw->PathStroke(im_color(TEXT_LABEL), 0, 2.0f);
  // About 30 frames a second turn it smoothly; asked for at once, frames followed each other as
  // fast as the machine could draw them, for as long as the server took.
  request_frame(std::chrono::milliseconds(33));
}

}  // namespace vardune::gui::layout

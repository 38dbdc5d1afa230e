/*
 * Draws the window's top bar and its notice cards straight onto ImGui draw lists. Each element is
 * laid out by hand from the current cursor position and content region rather than by ImGui's
 * layout. Clickable areas are invisible buttons placed over computed rectangles. The bar changes
 * the page or hides the window on a click, while notice_list only reports which card's Reopen was
 * clicked and leaves acting on it to its caller. When control names are wanted, each tab and each
 * Reopen button registers its rectangle under a fixed name.
 */
#include "gui/top_bar.h"

#include <imgui_internal.h>

#include <algorithm>

#include "gui/look.h"
#include "gui/named_controls.h"
#include "gui/widgets.h"

namespace vardune::gui {
namespace {

// A tab's label and the page that a click on it selects. The order of kTabs matches the index that
// tab_of returns.
struct Tab {
  const char* text;
  Page page;
};

const Tab kTabs[] = {
    {"Tunnels", Page{Page::Tunnels{}}},
    {"Connect", Page{Page::Connect{}}},
    {"Settings", Page{Page::Settings{}}},
};

// Horizontal gap in pixels between the bar's elements.
constexpr float kGap = 6;

// A clickable rectangle at `min`; hovered and clicked in this frame.
std::pair<bool, bool> hit(const char* id, ImVec2 min, ImVec2 size) {
  // Moving the cursor places the invisible button at an absolute screen spot; callers draw the
  // look themselves.
  ImGui::SetCursorScreenPos(min);
  bool clicked = invisible_button(id, size);
  bool hovered = ImGui::IsItemHovered();
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return {hovered, clicked};
}

// A soft shadow under a card: layers that grow and fade stand in for a blur.
void shadow(ImDrawList* draw, ImVec2 min, ImVec2 max, float rounding) {
  constexpr int kLayers = 12;
  constexpr float kBlur = 24, kOffset = 6, kAlpha = 140;
  // Passing false replaces the current clip instead of intersecting with it, so the shadow may
  // spill up to twice kBlur beyond the card.
  draw->PushClipRect(ImVec2(min.x - kBlur * 2, min.y - kBlur * 2), ImVec2(max.x + kBlur * 2, max.y + kBlur * 2), false);
  for (int i = kLayers; i >= 1; --i) {
    // Layer 12 grows by kBlur/2 = 12 px and layer 1 by 1 px. The widest layer is drawn first, and
    // all layers are shifted down by kOffset.
    float grow = kBlur / 2 * i / kLayers;
    // Each layer adds its share; together they reach the full alpha under the card.
    ImU32 color = IM_COL32(0, 0, 0, static_cast<int>(kAlpha / kLayers));
    draw->AddRectFilled(ImVec2(min.x - grow, min.y - grow + kOffset), ImVec2(max.x + grow, max.y + grow + kOffset), color,
                        rounding + grow);
  }
  draw->PopClipRect();
}

}  // namespace

// Every page other than Connect and Settings lights tab 0.
int tab_of(const Page& page) {
  if (page.is<Page::Connect>()) return 1;
  if (page.is<Page::Settings>()) return 2;
  return 0;
}

void top_bar(App& app, WindowControl& window) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  // The bar takes the whole height available, so the caller sets the bar's height through the area
  // it gives.
  const float height = ImGui::GetContentRegionAvail().y;
  const float right = origin.x + ImGui::GetContentRegionAvail().x;
  const float middle = origin.y + height / 2;
  float x = origin.x;

  // Brand: the logo and the name.
  if (app.logo) {
    draw->AddImage(reinterpret_cast<ImTextureID>(app.logo), ImVec2(x, middle - 11), ImVec2(x + 22, middle + 11));
  }
  // The logo's 22 px are reserved even when there is no logo, so the name stays in the same place.
  x += 22 + kGap;
  ImFont* brand = font(Family::kBold, 15);
  ImVec2 brand_size = brand->CalcTextSizeA(15, FLT_MAX, 0, "vardune");
  draw->AddText(brand, 15, ImVec2(x, middle - brand_size.y / 2), im_color(TEXT), "vardune");
  // The extra 6 px set the brand apart from the first tab.
  x += brand_size.x + kGap + 6;

  // Tabs.
  ImFont* face = font(Family::kProportional, 13);
  const int lit = tab_of(app.state.page);
  for (int i = 0; i < 3; ++i) {
    const Tab& tab = kTabs[i];
    ImVec2 text = face->CalcTextSizeA(13, FLT_MAX, 0, tab.text);
    // Each tab pads its label by 9 px on each side and 5 px above and below.
    ImVec2 size(text.x + 18, text.y + 10);
    ImVec2 min(x, middle - size.y / 2);
    // The label is also the ImGui id, so tab labels must stay unique.
    auto [hovered, clicked] = hit(tab.text, min, size);
    bool selected = i == lit;
    if (selected) draw->AddRectFilled(min, ImVec2(min.x + size.x, min.y + size.y), im_color(CONTROL_FILL), 10);
    draw->AddText(face, 13, ImVec2(min.x + (size.x - text.x) / 2, min.y + (size.y - text.y) / 2),
                  im_color(selected || hovered ? TEXT : TEXT_MUTED), tab.text);
    if (control_names_wanted()) name_control(std::string("tab-") + tab.text, {min.x, min.y, min.x + size.x, min.y + size.y});
    // lit was read before the loop, so the new tab is highlighted from the next frame on.
    if (clicked) app.state.page = tab.page;
    x += size.x + kGap;
  }

  // The hide button at the right end.
  ImVec2 min(right - 30, middle - 15), max(right, middle + 15);
  auto [hovered, clicked] = hit("##hide", min, ImVec2(30, 30));
  if (hovered) draw->AddRectFilled(min, max, im_color(CONTROL_FILL), 10);
  float cx = (min.x + max.x) / 2, cy = (min.y + max.y) / 2;
  // Drawn as a 10 px horizontal stroke.
  draw->AddLine(ImVec2(cx - 5, cy), ImVec2(cx + 5, cy), im_color(hovered ? TEXT : TEXT_LABEL), 1.6f);
  if (clicked) app.hide_or_minimise(window);
}

std::optional<std::size_t> notice_list(const std::vector<Notice>& notices) {
  std::optional<std::size_t> reopened;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  ImFont* face = font(Family::kProportional, 13);
  const float width = ImGui::GetContentRegionAvail().x;
  for (std::size_t i = 0; i < notices.size(); ++i) {
    const Notice& notice = notices[i];
    // The index as id keeps each card's Reopen button distinct from the others.
    ImGui::PushID(static_cast<int>(i));
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const float inner_left = min.x + 14, inner_right = min.x + width - 14;

    // The row: dot, text wrapped in what is left, and the button when the notice has one.
    float button_width = 0;
    if (notice.reopen) button_width = face->CalcTextSizeA(14, FLT_MAX, 0, "Reopen").x + 32;
    // The text starts after the 14 px padding, the 8 px dot and an 8 px gap; a button, when there
    // is one, reserves its width plus 8 px on the right.
    float text_left = inner_left + 8 + 8;
    float text_right = inner_right - (notice.reopen ? button_width + 8 : 0);
    // The wrap width is at least 1, so even a very narrow card wraps at a positive width.
    ImVec2 text = face->CalcTextSizeA(13, FLT_MAX, std::max(1.0f, text_right - text_left), notice.text.c_str());
    // The row is the tallest of the wrapped text, the dot and the 34 px button, and the card adds
    // 10 px above and below it. For example, a one-line notice 16 px high with a Reopen button
    // gives a row of 34 and a card 54 px high.
    float row = std::max({text.y, 8.0f, notice.reopen ? 34.0f : 0.0f});
    ImVec2 max(min.x + width, min.y + row + 20);

    shadow(draw, min, max, 12);
    framed_rect(draw, min, max, CARD_FILL, HAIRLINE, 12);
    const float middle = min.y + 10 + row / 2;
    const Color ink = notice.error ? RED : GREEN;
    draw->AddCircleFilled(ImVec2(inner_left + 4, middle), 3.5f, im_color(ink), 16);
    draw->AddText(face, 13, ImVec2(text_left, middle - text.y / 2), im_color(notice.error ? RED : TEXT),
                  notice.text.c_str(), nullptr, std::max(1.0f, text_right - text_left));
    if (notice.reopen) {
      ImGui::SetCursorScreenPos(ImVec2(inner_right - button_width, middle - 17));
      const Response reopen = styled_button("Reopen", ButtonKind::Ghost, 0);
      if (control_names_wanted()) name_control("reopen-" + std::to_string(i), {reopen.min.x, reopen.min.y, reopen.max.x, reopen.max.y});
      // When several buttons are clicked in one frame, only the first card counts.
      if (reopen.clicked && !reopened) reopened = i;
    }
    ImGui::SetCursorScreenPos(min);
    // Covering the card with a Dummy from its top-left advances the layout cursor, so the next
    // card starts right below this one.
    ImGui::Dummy(ImVec2(width, max.y - min.y));
    ImGui::PopID();
  }
  return reopened;
}

}  // namespace vardune::gui

#include "gui/look.h"

#include <cmath>

#include "gui/fonts.h"

namespace vardune::gui {

ImVec4 im_color4(Color c) {
  if (c.a == 0) return ImVec4(0, 0, 0, 0);
  auto straight = [&](std::uint8_t channel) {
    return std::fmin(255.0f, std::round(channel * 255.0f / c.a)) / 255.0f;
  };
  return ImVec4(straight(c.r), straight(c.g), straight(c.b), c.a / 255.0f);
}

ImU32 im_color(Color c) { return ImGui::ColorConvertFloat4ToU32(im_color4(c)); }

ImRect snapped(ImVec2 min, ImVec2 max) {
  return ImRect(std::round(min.x), std::round(min.y), std::round(max.x), std::round(max.y));
}

void framed_rect(ImDrawList* draw, ImVec2 min, ImVec2 max, std::optional<Color> fill, std::optional<Color> stroke,
                 float rounding) {
  const ImRect r = snapped(min, max);
  if (fill) draw->AddRectFilled(r.Min, r.Max, im_color(*fill), rounding);
  // The toolkit itself moves the path half a pixel inwards, onto the centres of the edge pixels.
  if (stroke) draw->AddRect(r.Min, r.Max, im_color(*stroke), rounding, 0, 1);
}

void install_look() {
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing of the window is kept between runs
  io.LogFilename = nullptr;
  // A blinking caret would need a frame every half second while a field has focus.
  io.ConfigInputTextCursorBlink = false;
  install_fonts(*io.Fonts);
  io.FontDefault = font(Family::kProportional, 14);

  ImGui::StyleColorsDark();
  ImGuiStyle& style = ImGui::GetStyle();
  style.ItemSpacing = ImVec2(8, 8);
  style.FramePadding = ImVec2(12, 6);
  style.ScrollbarSize = 8;
  style.ScrollbarRounding = 4;
  style.FrameRounding = 10;
  style.GrabRounding = 10;
  style.FrameBorderSize = 1;
  style.WindowRounding = 14;
  style.WindowBorderSize = 1;
  style.PopupRounding = 12;
  style.PopupBorderSize = 1;
  style.ChildRounding = 0;
  style.ChildBorderSize = 0;
  style.WindowPadding = ImVec2(8, 8);

  ImVec4* colors = style.Colors;
  colors[ImGuiCol_Text] = im_color4(TEXT);
  colors[ImGuiCol_TextDisabled] = im_color4(TEXT_MUTED);
  colors[ImGuiCol_WindowBg] = im_color4(PANEL_FILL);
  colors[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  colors[ImGuiCol_PopupBg] = im_color4(CARD_FILL);
  colors[ImGuiCol_Border] = im_color4(HAIRLINE);
  colors[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  // At rest controls fill CARD_FILL; hovered and pressed CONTROL_FILL.
  colors[ImGuiCol_FrameBg] = im_color4(CARD_FILL);
  colors[ImGuiCol_FrameBgHovered] = im_color4(CONTROL_FILL);
  colors[ImGuiCol_FrameBgActive] = im_color4(CONTROL_FILL);
  colors[ImGuiCol_Button] = im_color4(CARD_FILL);
  colors[ImGuiCol_ButtonHovered] = im_color4(CONTROL_FILL);
  colors[ImGuiCol_ButtonActive] = im_color4(CONTROL_FILL);
  colors[ImGuiCol_Header] = im_color4(SELECTION_FILL);
  colors[ImGuiCol_HeaderHovered] = im_color4(CONTROL_FILL);
  colors[ImGuiCol_HeaderActive] = im_color4(CONTROL_FILL);
  colors[ImGuiCol_CheckMark] = im_color4(TEXT);
  colors[ImGuiCol_SliderGrab] = im_color4(TEXT_LABEL);
  colors[ImGuiCol_SliderGrabActive] = im_color4(TEAL);
  colors[ImGuiCol_Separator] = im_color4(FIELD_STROKE);
  colors[ImGuiCol_SeparatorHovered] = im_color4(HAIRLINE);
  colors[ImGuiCol_SeparatorActive] = im_color4(TEAL);
  colors[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  // The bar is narrow (8 px wide, its grab 2 px): it must stand out from the panel to be seen
  // at all (TEXT_MUTED on PANEL_FILL is about 4:1).
  colors[ImGuiCol_ScrollbarGrab] = im_color4(TEXT_MUTED);
  colors[ImGuiCol_ScrollbarGrabHovered] = im_color4(TEXT_LABEL);
  colors[ImGuiCol_ScrollbarGrabActive] = im_color4(TEXT_LABEL);
  colors[ImGuiCol_TextSelectedBg] = im_color4(SELECTION_FILL);
  colors[ImGuiCol_NavHighlight] = im_color4(TEAL);
  colors[ImGuiCol_MenuBarBg] = im_color4(PANEL_FILL);
  colors[ImGuiCol_TitleBg] = im_color4(PANEL_FILL);
  colors[ImGuiCol_TitleBgActive] = im_color4(PANEL_FILL);
  colors[ImGuiCol_TitleBgCollapsed] = im_color4(PANEL_FILL);
}

}  // namespace vardune::gui

/*
 * Draws and runs the standalone message window. draw_message lays out the sentence, the next step,
 * a boxed copy of the link cut into rows, the outcome of copying and two buttons, and returns what
 * was clicked. MessageApp owns the MessageText and centres and shows the hidden window on its
 * first frame. On each frame it fills the viewport with one undecorated toolkit window, draws a
 * one-pixel border and acts on the clicks. show_message_window builds the window options and the
 * text from the Error and blocks in run_window.
 */
#include "gui/message_window.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "base/unicode.h"
#include "gui/fonts.h"
#include "gui/images.h"
#include "gui/look.h"
#include "gui/widgets.h"
#include "gui/window_shell.h"
#include "platform/clipboard.h"

namespace vardune::gui {
namespace {

constexpr float kPadding = 20;

// Passing false ignores key repeat: only the first press of a held key counts.
bool key_pressed(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false); }

// The link as the window shows it: cut short (a link of 8 KiB would not fit), with an ellipsis,
// in rows of `per_row` characters: a link has no blanks to break at.
std::vector<std::string> link_rows(std::string_view link, std::size_t per_row) {
  std::vector<std::string> rows;
  std::size_t shown = 0;
  for (std::size_t at = 0; at < link.size();) {
    // A new row starts every per_row code points. With per_row 40 and a 200-code-point link, the
    // rows hold 40, 40, 40 and then 30 followed by "…".
    if (shown % per_row == 0) rows.emplace_back();
    // When kMessageLinkShown is a multiple of per_row (per_row 50), the new row opened just above
    // holds the ellipsis alone. A link of exactly kMessageLinkShown code points ends the loop
    // first and gets no ellipsis. An empty link gives no rows.
    if (shown == kMessageLinkShown) {
      rows.back() += "\u2026";
      break;
    }
    const std::size_t start = at;
    // Advancing one code point at a time and copying its bytes keeps a multi-byte character from
    // being split across rows.
    unicode::next_code_point(link, at);
    rows.back().append(link.substr(start, at - start));
    ++shown;
  }
  return rows;
}

class MessageApp final : public WindowApp {
 public:
  explicit MessageApp(MessageText text) : text_(std::move(text)) { install_look(); }

  // A close request of the window manager (Alt+F4) closes it: nothing refuses it.
  void logic(WindowControl&) override {}

  void ui(WindowControl& window) override {
    if (!placed_) place(window);
    // A window that cannot be seen draws nothing this frame.
    if (!window.can_be_seen()) return;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::Begin("vardune message", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoScrollWithMouse);
    // Style variables take effect at Begin, so popping them right after keeps the zero padding,
    // border and rounding for this window. The widgets inside keep the theme's values.
    ImGui::PopStyleVar(3);
    // The border along the window's edge, one pixel wide, as the desktop window has it.
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 origin = viewport->Pos;
    const ImVec2 end(origin.x + viewport->Size.x, origin.y + viewport->Size.y);
    const ImU32 hairline = im_color(HAIRLINE);
    // Top and bottom strips run the full width, and the side strips fit between them, so no pixel
    // is painted twice.
    draw->AddRectFilled(origin, ImVec2(end.x, origin.y + 1), hairline);
    draw->AddRectFilled(ImVec2(origin.x, end.y - 1), end, hairline);
    draw->AddRectFilled(ImVec2(origin.x, origin.y + 1), ImVec2(origin.x + 1, end.y - 1), hairline);
    draw->AddRectFilled(ImVec2(end.x - 1, origin.y + 1), ImVec2(end.x, end.y - 1), hairline);

    const MessageAction action = draw_message(text_, kPadding);
    ImGui::End();
    if (action.copy) {
      // `copied` holds the clipboard's outcome. A frame is asked for so that "Copied" or the error
      // shows at once.
      text_.copied = platform::set_clipboard(text_.link);
      window.request_frame();
    }
    if (action.close) window.close();
  }

 private:
  // In the middle of the screen, in front, with the keyboard's focus for Escape and Enter.
  void place(WindowControl& window) {
    placed_ = true;
    // Without a monitor size, the window stays where the system put it. A 1920×1080 monitor moves
    // it to (740, 380).
    if (auto monitor = window.monitor_size()) {
      window.move((monitor->first - kMessageWindowWidth) / 2, (monitor->second - kMessageWindowHeight) / 2);
    }
    // The window was created hidden, so it first appears already in place.
    window.show();
    window.focus();
    window.request_frame();
  }

  MessageText text_;
  bool placed_ = false;
};

}  // namespace

MessageAction draw_message(const MessageText& text, float padding) {
  MessageAction action;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // The padding is taken off both sides for the width and off the bottom for the button row.
  const float width = ImGui::GetContentRegionAvail().x - 2 * padding;
  const float bottom = start.y + ImGui::GetContentRegionAvail().y - padding;
  ImGui::SetCursorScreenPos(ImVec2(start.x + padding, start.y + padding));
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  heading_label(text.message, 16, Family::kSemibold);
  ImGui::Dummy(ImVec2(0, 2));
  styled_label(text.next_step, 13.5f, TEXT_LABEL);
  ImGui::Dummy(ImVec2(0, 8));
  styled_label("This link was not handed over:", 13, TEXT_MUTED);
  ImGui::Dummy(ImVec2(0, 2));
  // In a field's box, as a value to copy.
  ImFont* mono = font(Family::kMonospace, 12);
  const float inset = 10;
  const float advance = mono->CalcTextSizeA(12, FLT_MAX, 0, "m").x;
  // In a monospace font, the width of "m" is every glyph's advance, and the box's inset is kept on
  // both sides. With a width of 400 and an advance of 7.2, floor(380 / 7.2) gives 52 characters
  // per row. The clamp to 1 keeps link_rows from dividing by zero.
  const auto per_row = static_cast<std::size_t>(std::max(1.0f, std::floor((width - 2 * inset) / advance)));
  const std::vector<std::string> rows = link_rows(text.link, per_row);
  const ImVec2 box = ImGui::GetCursorScreenPos();
  const float row_height = mono->FontSize + 2;
  // 8 points of inner margin above and below the rows, each row being the font size plus 2.
  const ImVec2 box_end(box.x + width, box.y + 2 * 8 + row_height * static_cast<float>(rows.size()));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  framed_rect(draw, box, box_end, FIELD_FILL, FIELD_STROKE, 8);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    draw->AddText(mono, 12, ImVec2(box.x + inset, box.y + 8 + row_height * static_cast<float>(i)), im_color(TEXT),
                  rows[i].data(), rows[i].data() + rows[i].size());
  }
  // AddText does not move the cursor, so this reserves the box's height in the layout.
  ImGui::Dummy(ImVec2(width, box_end.y - box.y));
  if (text.copied) {
    if (text.copied->ok()) {
      styled_label("Copied", 13, GREEN);
    } else {
      styled_label_owned(text.copied->error().to_string(), 13, RED);
    }
  }
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();

  // The buttons at the bottom right: "Close" last, as the one that ends the window.
  const float close_width = 96, copy_width = 112, gap = 8;
  const float button_top = bottom - 34;
  // Both buttons end at the right edge. With width 400 and padding 20, Close starts at start.x +
  // 324 and Copy link at start.x + 204.
  ImGui::SetCursorScreenPos(ImVec2(start.x + padding + width - close_width - gap - copy_width, button_top));
  action.copy = styled_button("Copy link", ButtonKind::Secondary, copy_width).clicked;
  ImGui::SetCursorScreenPos(ImVec2(start.x + padding + width - close_width, button_top));
  action.close = styled_button("Close", ButtonKind::Primary, close_width).clicked;
  // Escape or Enter closes the window wherever the focus is, not only on the Close button.
  if (key_pressed(ImGuiKey_Escape) || key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_KeyPadEnter)) {
    action.close = true;
  }
  return action;
}

Status show_message_window(const Error& failure, std::string_view link) {
  WindowOptions options;
  options.title = "vardune message";
  options.app_id = "dev.vardune.cli";
  options.icon_rgba = logo_rgba();
  options.icon_size = kLogoSize;
  options.width = kMessageWindowWidth;
  options.height = kMessageWindowHeight;
  options.visible = false;  // shown once it is placed
  // The error's hint becomes the next step. `copied` starts empty, so nothing shows under the link
  // until a copy is tried.
  MessageText text{failure.to_string(), failure.hint(), std::string(link), std::nullopt};
  // `text` lives in this frame, which stays in place for the whole blocking run_window call, so
  // the factory can capture it by reference.
  return run_window(options, [&text](WindowControl&) -> std::unique_ptr<WindowApp> {
    return std::make_unique<MessageApp>(std::move(text));
  });
}

}  // namespace vardune::gui

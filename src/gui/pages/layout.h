// Layout pieces that the pages share on top of the widget helpers: exact spaces, framed boxes
// whose background is painted behind content of unknown height, status dots, the chevron and
// arrow glyphs, one-line labels cut with an ellipsis, and the spinner. Draw code only (*_ui.cc).
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <string_view>

#include "gui/fonts.h"
#include "gui/named_controls.h"
#include "gui/pages/detail.h"
#include "gui/palette.h"
#include "gui/widgets.h"

namespace vardune::gui::layout {

/// Moves the cursor down by `px` with no item spacing of its own, like a designer's gap.
void space(float px);

/// The palette colour of a tone.
Color tone_color(Tone tone);

/// The size `text` takes on one line in `family` at `size`.
ImVec2 text_size(Family family, float size, std::string_view text);

/// The size styled_button gives `text` with `kind` and `min_width`.
ImVec2 button_size(std::string_view text, ButtonKind kind, float min_width = 0);

/// A box with optional fill and 1 px outline: content is laid out inside the margins, and the
/// box spans `width` (the available width when none) and grows with its content.
struct BoxStyle {
  std::optional<Color> fill;
  std::optional<Color> stroke;
  float radius = 14;
  float left = 18, right = 18, top = 18, bottom = 18;
};
class Box {
 public:
  explicit Box(const BoxStyle& style, std::optional<float> width = std::nullopt);
  ~Box();
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  struct Result {
    ImRect rect;
    bool hovered = false;
    bool clicked = false;
  };
  /// Closes the box and paints it. With an `id` the whole box is one clickable item (the
  /// pointing hand while hovered) and `hovered_style`, when given, paints a hovered box.
  Result end(ImGuiID id = 0, const std::optional<BoxStyle>& hovered_style = std::nullopt);

 private:
  BoxStyle style_;
  ImDrawListSplitter splitter_;
  ImVec2 start_;
  float width_ = 0;
  float saved_work_max_ = 0, saved_content_max_ = 0;
  bool open_ = true;
  Result result_;
};

/// A horizontal row of items of known sizes, centred vertically in the row: items are placed
/// from the left (`next`) and from the right end (`next_right`), `gap` apart. Each call moves
/// the cursor to where the item goes; the caller then draws it. The row ends below its height.
class Row {
 public:
  Row(float height, float gap);
  ~Row();
  Row(const Row&) = delete;
  Row& operator=(const Row&) = delete;
  void next(ImVec2 size);
  void next_right(ImVec2 size);
  /// The width still free between the left and the right items (gaps on both sides deducted).
  float remaining() const;
  float top() const { return start_.y; }

 private:
  ImVec2 start_;
  float width_, height_, gap_;
  float left_, right_;
  bool first_left_ = true, first_right_ = true;
};

/// The 8 × 8 cell with a filled circle of radius 3.5 at its centre; placed at the cursor as an
/// item of a horizontal row.
void status_dot(Color color);

/// A 12 × 14 cell with a right-pointing chevron (1.5 px strokes).
void chevron(Color color);

/// A 14 × 14 cell with a right arrow: 10 px shaft through the centre and a head of 3.2 px.
void arrow(Color color);

/// One line of text, cut with "…" when wider than `max_width`; the full text shows as a tooltip
/// then.
void ellipsis_label(std::string_view text, Family family, float size, Color color, float max_width);

/// One line of text that never wraps, for items placed in a row.
void text(std::string_view text, Family family, float size, Color color);

/// The toolkit-style spinner (a turning arc) at the cursor, and a request for the next frame in
/// 33 ms, so that it turns at about 30 frames a second while it is drawn.
void spinner();

/// Names a control (gui/named_controls.h) and hands its response on.
inline Response mark(std::string_view name, const Response& response) {
  if (control_names_wanted()) name_control(name, {response.min.x, response.min.y, response.max.x, response.max.y});
  return response;
}
/// Names the last item drawn.
void mark_last(std::string_view name);

/// Whether a text field was left with Enter in this frame (a form's submit key).
bool entered(const Response& field);

/// Moves the cursor so that an item of `width` comes out centred in the available width.
void centre_next(float width);

/// Vertical offset that centres an item of `height` against a row of `row_height`.
inline float centred(float row_height, float height) { return (row_height - height) / 2; }

/// The card that asks before a link that came from outside changes anything: any local program
/// or web page can send one, so nothing happens until the user answers here.
struct ConsentCard {
  std::string_view question;
  /// The primary button's text; the other button is "Cancel".
  std::string_view confirm;
  /// The buttons' names (gui/named_controls.h).
  std::string_view confirm_mark;
  std::string_view cancel_mark;
};
enum class Consent { kNone, kConfirm, kCancel };
/// Draws the card (amber outline, the question at 15 px semibold, what `details` draws below it,
/// then the two buttons) and says which button was clicked in this frame.
Consent consent_card(const ConsentCard& card, const std::function<void()>& details);

}  // namespace vardune::gui::layout

// The helpers through which every page draws its text, fields, buttons and switches, so that
// the whole window shares one palette, one set of sizes and one look per control. Each call lays
// out and paints its widget for this frame (UI thread) and reports what the user did with it.
#pragma once

#include <imgui.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "gui/fonts.h"
#include "gui/palette.h"

namespace vardune::gui {

/// What happened to a widget in this frame.
struct Response {
  ImGuiID id = 0;
  ImVec2 min, max;
  bool hovered = false;
  bool clicked = false;
  /// A switch flipped, or a field's text was edited.
  bool changed = false;
  /// A field holds the keyboard focus after the call.
  bool has_focus = false;
  /// A field gave up the keyboard focus in this frame.
  bool lost_focus = false;
};

enum class ButtonKind { Primary, Secondary, Ghost, Danger };

struct TextFieldSpec {
  std::optional<float> width;
  std::string hint;
  std::optional<std::string> label;
  bool monospace = false;
  bool password = false;
};

Response heading_label(std::string_view text, float size, Family family);
Response styled_label(std::string_view text, float size, Color color);
Response styled_label_owned(std::string text, float size, Color color);
Response mono_label(std::string_view text, float size, Color color);
Response mono_label_owned(std::string text, float size, Color color);

/// A captioned single-line field whose state is named by `id` alone, wherever it is drawn.
Response text_field(std::string_view id, std::string& text, const TextFieldSpec& spec);

/// The standard button: as wide as its text plus 16 on each side (or `min_width` when larger; a
/// NaN counts as none), at least 34 high. "##" in `text` starts a part that only tells buttons
/// with the same text apart and is not shown.
Response styled_button(std::string_view text, ButtonKind kind, float min_width);

/// A settings row: title, optional description and a switch at the right end bound to `value`.
/// The response's `changed` is set on the frame of the flip only.
Response toggle_row(std::string_view title, std::string_view description, bool& value);

void section_header(std::string_view title, std::optional<std::string_view> subtitle = std::nullopt);

/// "← Tunnels" at the top of the new-tunnel and detail pages.
Response back_link();

/// A full-width message box tinted with `color` (RED for form errors, AMBER for warnings).
void colored_line(std::string_view text, Color color);

/// The access-mode picker: a full-width combo box showing `selected`; `options` draws the popup's
/// entries while it is open.
void access_mode_combo(std::string_view selected, const std::function<void()>& options);

/// The toolkit id a text field with this id text gets (the same in every parent).
ImGuiID text_field_id(std::string_view id);

}  // namespace vardune::gui

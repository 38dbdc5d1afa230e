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

/// The toolkit's button behaviour (hovered, held, clicked on release) for the item `id` just added
/// from `min` to `max`, except that the item takes no click that began before it was on screen: a
/// press seen in the frame the item first appears in was made while the person still saw what was
/// there before, and a press within 0.5 s of one made before it appeared is the rest of that click
/// (a double click), as is each further press within 0.5 s of the last.
/// Every clickable control goes through it, so that a button that replaces another under the
/// pointer ("Check again" giving way to "Update and restart") cannot take the end of a double
/// click meant for the first. A button that has been on screen takes a click on its release.
bool button_behavior(ImVec2 min, ImVec2 max, ImGuiID id, bool* hovered, bool* held);

/// A clickable item of `size` at the cursor with no look of its own, named `id` in the current
/// id scope: the toolkit's InvisibleButton under the rule of button_behavior. True when clicked.
bool invisible_button(const char* id, ImVec2 size);

/// The toolkit id a text field with this id text gets (the same in every parent).
ImGuiID text_field_id(std::string_view id);

}  // namespace vardune::gui

// A small window of its own for what a start of the desktop must tell a person who has no
// terminal to read it in (a link clicked in a browser starts the program without one): the
// sentence, the next step, and the link that did not reach the running desktop, to copy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vardune::gui {

/// The window's size in points.
inline constexpr float kMessageWindowWidth = 440;
inline constexpr float kMessageWindowHeight = 320;
/// The most characters (code points) of the link that the window shows; "Copy link" copies all of it.
inline constexpr std::size_t kMessageLinkShown = 150;

/// What the window shows.
struct MessageText {
  std::string message;
  std::string next_step;
  std::string link;
  /// After "Copy link": "Copied", or why the clipboard refused the link.
  std::optional<Status> copied;
};

/// What the person did in a frame.
struct MessageAction {
  bool copy = false;
  bool close = false;
};

/// Draws the window's content in the current toolkit window, `padding` in from its edges, and
/// reports the clicks on "Copy link" and "Close"; Escape and Enter close too. UI thread.
MessageAction draw_message(const MessageText& text, float padding);

/// Shows `failure` (its sentence and next step) with `link` until the person closes the window.
/// Blocks the calling thread, which must be the process's main thread. Fails when no window can
/// be opened (no display).
Status show_message_window(const Error& failure, std::string_view link);

}  // namespace vardune::gui

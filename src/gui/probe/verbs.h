// The probe's commands that read or change the window's state (their answers are listed in
// gui/probe/probe.h). Each runs on the UI thread between the program's logic and its frame, and
// returns its answer line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gui/messages.h"
#include "gui/probe/control_marks.h"

namespace vardune::gui {
class App;
}

namespace vardune::gui::probe {

/// What a command works on: the window object, the state through it, and where the last pass
/// that laid out the pages drew their named controls.
struct Subject {
  App& app;
  const ControlMarks& marks;
};

using Verb = std::string (*)(Subject& subject, const std::string& rest);

/// The command called `name`, or nullptr when there is none.
Verb find_verb(std::string_view name);

/// A job's result message from "KIND ARGS" (the text after "msg"); nothing when the text is not
/// one, a number that does not parse included.
std::optional<GuiMsg> message_from(const std::string& text);

}  // namespace vardune::gui::probe

// The link-device page without drawing it: what its submit, mode switch and "Cancel" do. The
// jobs' answers move the page on through AppState::drain_results.
#pragma once

#include "gui/app_state.h"

namespace vardune::gui {

/// The form's main button (or Enter in one of its fields). With an API key: both texts are
/// needed, then the key link starts; in the browser: the server is needed, then a device login
/// starts (stopping one still running). A missing text fails the form without starting anything.
void submit_link_form(AppState& state);

/// The ghost button under the form: the other mode, the form without its error; texts stay.
void switch_link_mode(AppState& state);

/// The texts of the mode's two buttons: the main one and the switch.
std::string_view link_button_text(bool with_key);
std::string_view link_switch_text(bool with_key);

}  // namespace vardune::gui

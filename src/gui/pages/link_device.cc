/*
 * Carries out the link form's actions on AppState: it trims the texts and fails the form with a
 * message when a required one is empty; otherwise it starts the key-link job or the device login.
 */
#include "gui/pages/link_device.h"

#include "base/unicode.h"

namespace vardune::gui {

void submit_link_form(AppState& state) {
  // Trimmed copies are sent; the stored fields keep what the user typed.
  const std::string server(unicode::trim(state.login_server));
  if (state.login_with_key) {
    const std::string key(unicode::trim(state.login_key));
    if (server.empty() || key.empty()) {
      state.login_state = LoginState::Failed{"Enter the server URL and the API key"};
      return;
    }
    // Contacting is set before the job is spawned, so the page draws the busy row from the next
    // frame on.
    state.login_state = LoginState::Contacting{};
    state.spawn(job::LinkWithKey{.server = server, .key = key, .accept_invalid_certs = state.login_accept_invalid});
    return;
  }
  if (server.empty()) {
    state.login_state = LoginState::Failed{"Enter the URL of your vardune server"};
    return;
  }
  state.start_device_login(server, state.login_accept_invalid);
}

void switch_link_mode(AppState& state) {
  state.login_with_key = !state.login_with_key;
  // Resetting to Form drops any Failed message but leaves login_server and login_key as they are.
  state.login_state = LoginState::Form{};
}

std::string_view link_button_text(bool with_key) { return with_key ? "Link with key" : "Continue"; }

std::string_view link_switch_text(bool with_key) {
  return with_key ? "Approve in the browser instead" : "Use an API key instead";
}

}  // namespace vardune::gui

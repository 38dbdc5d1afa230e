// The new-tunnel form without drawing it: the checks that turn the typed fields into one
// TunnelSpec (first failure wins, in the order the user reads the form), the allowed-address
// editor, and the submit that starts the tunnel or leaves the error for the red box.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "gui/app_state.h"
#include "spec/spec.h"

namespace vardune::gui {

/// The form's fields as the page holds them.
struct NewTunnelForm {
  TunnelKind kind = TunnelKind::kHttp;
  AccessMode access = AccessMode::kOpen;
  std::string_view target;
  std::string_view folder;
  std::string_view name;
  std::string_view password;
  const std::vector<std::string>* allow = nullptr;
  bool keep_host = false;

  static NewTunnelForm of(const AppState& state);
};

/// Whether a path names an existing directory (relative to the working directory).
using DirectoryProbe = std::function<bool(std::string_view path)>;

/// The tunnel the form describes, or the first failing check's error: the password (unless TCP),
/// then each network of the allowed entries (access::network()), then the target ("Enter a
/// port or host:port to share"), then the target's own parse or
/// folder error ("Pick the folder to share" for an empty folder). An HTTP target naming an
/// existing directory serves that folder.
Result<spec::TunnelSpec> build_new_tunnel(const NewTunnelForm& form, const DirectoryProbe& is_directory);

/// "Open": starts the tunnel and clears the error, or leaves the error (message and causes, and
/// its next step: error_text) in `nt_error`. No field is cleared either way.
void submit_new_tunnel(AppState& state, const DirectoryProbe& is_directory);

/// "Add" on the allowed addresses: the trimmed input joins the list unless it is empty or
/// already there; the input is emptied in every case. True when an entry was added.
bool add_allowed_address(std::vector<std::string>& allow, std::string& input);

/// The label of a sign-in choice.
std::string_view access_mode_label(AccessMode mode);

/// The label of a kind on the kind selector.
std::string_view kind_label(TunnelKind kind);

}  // namespace vardune::gui

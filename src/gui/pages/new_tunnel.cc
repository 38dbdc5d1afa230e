/*
 * Turns the form's fields, read from AppState through NewTunnelForm::of, into one TunnelSpec.
 * build_new_tunnel checks the name, sign-in, allowed networks and target in that order and returns
 * at the first failure. submit_new_tunnel either starts the tunnel or stores the error text for
 * the page. The form holds views of the state's strings and a pointer to its allow list, so it
 * must not outlive the state it was made from.
 */
#include "gui/pages/new_tunnel.h"

#include <algorithm>

#include "access/rules.h"
#include "base/unicode.h"
#include "gui/error_text.h"
#include "spec/target.h"

namespace vardune::gui {

NewTunnelForm NewTunnelForm::of(const AppState& state) {
  return NewTunnelForm{.kind = state.nt_kind,
                       .access = state.nt_access,
                       .target = state.nt_target,
                       .folder = state.nt_folder,
                       .name = state.nt_name,
                       .password = state.nt_password,
                       .allow = &state.nt_allow,
                       .keep_host = state.nt_keep_host};
}

Result<spec::TunnelSpec> build_new_tunnel(const NewTunnelForm& form, const DirectoryProbe& is_directory) {
  spec::TunnelSpec spec;
  // An all-blank name leaves spec.name unset rather than empty.
  const std::string_view name = unicode::trim(form.name);
  if (!name.empty()) spec.name = std::string(name);

  // A TCP tunnel has no sign-in: a choice left over from an HTTP attempt is ignored.
  if (form.kind != TunnelKind::kTcp) {
    switch (form.access) {
      case AccessMode::kPassword:
        // Taken as typed: blanks may be part of a password.
        if (form.password.empty()) return Error("Enter a password, or pick another sign-in option");
        spec.access.password = std::string(form.password);
        break;
      case AccessMode::kRequireLogin: spec.access.require_login = true; break;
      case AccessMode::kOpen: break;
    }
  }
  if (form.allow) {
    // Entries go to the server as added; each network in them must be one it can take.
    for (const auto& piece : access::split_list(*form.allow)) {
      // The whole list is checked before anything is stored, and the stored value is the vector as
      // given, not the split pieces.
      if (auto checked = access::network(piece); !checked) return std::move(checked).error();
    }
    spec.access.rules.allow = *form.allow;
  }

  const std::string_view target = unicode::trim(form.target);
  // A folder tunnel takes its path from the folder field, so an empty target is accepted there.
  if (target.empty() && form.kind != TunnelKind::kFolder) return Error("Enter a port or host:port to share");

  switch (form.kind) {
    case TunnelKind::kHttp: {
      // The directory test comes first: a target such as "3000" is served as a folder only when a
      // directory of that name exists in the working directory.
      if (is_directory(target)) {
        spec.target = spec::Folder{std::string(target)};
      } else {
        auto addr = spec::parse_target(target);
        if (!addr) return std::move(addr).error();
        spec.target = std::move(*addr);
      }
      spec.kind = "http";
      spec.keep_host = form.keep_host;
      break;
    }
    case TunnelKind::kTcp: {
      auto addr = spec::parse_target(target);
      if (!addr) return std::move(addr).error();
      spec.target = std::move(*addr);
      spec.kind = "tcp";
      break;
    }
    case TunnelKind::kFolder: {
      const std::string_view folder = unicode::trim(form.folder);
      if (folder.empty()) return Error("Pick the folder to share");
      auto main = spec::folder_target(folder);
      if (!main) return std::move(main).error();
      // The folder becomes the main target, with no extra routes.
      spec.target = spec::with_routes(std::move(*main), {});
      spec.kind = "http";
      break;
    }
  }
  return spec;
}

void submit_new_tunnel(AppState& state, const DirectoryProbe& is_directory) {
  auto spec = build_new_tunnel(NewTunnelForm::of(state), is_directory);
  if (!spec) {
    state.nt_error = error_text(spec.error());
    return;
  }
  state.nt_error.reset();
  // The tunnel is started with nt_kind, the same kind the spec was built from.
  state.start_tunnel(state.nt_kind, std::move(*spec));
}

bool add_allowed_address(std::vector<std::string>& allow, std::string& input) {
  const std::string entry(unicode::trim(input));
  input.clear();
  if (entry.empty() || std::find(allow.begin(), allow.end(), entry) != allow.end()) return false;
  allow.push_back(entry);
  return true;
}

std::string_view access_mode_label(AccessMode mode) {
  switch (mode) {
    case AccessMode::kPassword: return "Ask for a password";
    case AccessMode::kRequireLogin: return "Require a vardune account";
    case AccessMode::kOpen: break;
  }
  return "Open to everyone";
}

std::string_view kind_label(TunnelKind kind) {
  switch (kind) {
    case TunnelKind::kFolder: return "Folder";
    case TunnelKind::kTcp: return "TCP + UDP";
    case TunnelKind::kHttp: break;
  }
  return "HTTP";
}

}  // namespace vardune::gui

// How vardune ties itself into the user's session: the vardune:// link handler, and the logon
// service that runs `vardune start` (the tunnels of tunnels.yml) whenever the user logs on. The
// system-specific registrations sit behind platform/url_scheme.h and platform/logon.h; this
// module holds what the commands check and print around them.
//
// Blocking: every operation waits for the child programs it starts.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vardune::service {

/// What `service install` writes when there is no tunnels.yml yet: two tunnels to edit.
inline constexpr std::string_view kExampleManifest =
    "tunnels:\n"
    "  myapp:\n"
    "    http: 3000\n"
    "  db:\n"
    "    tcp: 5432\n"
    "    allow: [10.0.0.0/8]\n";

/// The running executable's path as text, or "Could not find the vardune binary" with the
/// cause.
Result<std::string> current_exe();

/// Makes this executable the handler of vardune:// links; returns where that registration lives.
Result<std::string> register_url_scheme();

/// Removes the link handler. Nothing registered is success.
Status unregister_url_scheme();

/// `service install`: needs a linked device and a valid tunnels.yml (a missing one is written
/// as the example first, and the command fails asking to edit it; one written meanwhile by
/// someone else is kept and used); then registers the logon service and prints
/// "✓ vardune starts with your session: {how}" and "  Tunnels: {manifest}".
Status install();

/// `service uninstall`: removes the logon service (nothing registered is success) and prints
/// "✓ Service removed".
Status uninstall();

}  // namespace vardune::service

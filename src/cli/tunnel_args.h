// The tunnel commands' options turned into a TunnelSpec, checked in a fixed order so that the
// user always sees the same first error: target, forwarding style, access rules, password/login
// policy, shaping. Every check is made before anything is sent to the server.
#pragma once

#include "base/result.h"
#include "command/commands.h"
#include "spec/spec.h"

namespace vardune::cli {

/// `http TARGET [--route ...]`: kind "http", keep_host as given, the forwarding style "path" or
/// "subdomain" (read without regard to case; anything else fails with "\"{}\" is not a
/// forwarding style: use --mode path or --mode subdomain").
Result<spec::TunnelSpec> http_spec(const command::Commands::Http& args);
/// `serve [DIR]`: a folder target, kind "http", keep_host false, the forwarding style as http's.
Result<spec::TunnelSpec> serve_spec(const command::Commands::Serve& args);
/// `tcp TARGET`: an address target, kind "tcp", no password, no login, no forwarding style.
Result<spec::TunnelSpec> tcp_spec(const command::Commands::Tcp& args);

}  // namespace vardune::cli

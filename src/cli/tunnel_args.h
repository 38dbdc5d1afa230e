// The tunnel commands' options turned into a TunnelSpec, checked in a fixed order so that the
// user always sees the same first error: target, access rules, password/login policy, shaping.
#pragma once

#include "base/result.h"
#include "command/commands.h"
#include "spec/spec.h"

namespace vardune::cli {

/// `http TARGET [--route ...]`: kind "http", the forwarding style and keep_host as given.
Result<spec::TunnelSpec> http_spec(const command::Commands::Http& args);
/// `serve [DIR]`: a folder target, kind "http", keep_host false.
Result<spec::TunnelSpec> serve_spec(const command::Commands::Serve& args);
/// `tcp TARGET`: an address target, kind "tcp", no password, no login, no forwarding style.
Result<spec::TunnelSpec> tcp_spec(const command::Commands::Tcp& args);

}  // namespace vardune::cli

// The command-line parser around the definition of command/commands.h. It adds what the generic
// parser does not do the way vardune's users expect: help instead of an error when no
// subcommand is given, a `help` subcommand, exit status 2 for every rejection (0 only for help
// and version that were asked for), single options refused when repeated, decimal-only ports,
// and arguments checked for valid UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/commands.h"

namespace vardune::command {

/// What the command line comes to: a parsed `Cli`, or the text to print and the exit status.
struct ParseOutcome {
  /// Present when the command line was accepted and a command is to run.
  std::optional<Cli> cli;
  /// Otherwise: 0 after help or version that was asked for, 2 for everything else.
  int exit_status = 0;
  /// Text for standard output (help and version that were asked for).
  std::string out;
  /// Text for standard error (usage errors, and help shown because something was missing).
  std::string err;
};

/// Parses `args`, the whole argument vector as the process got it (args[0] is the program path,
/// whose file name appears in usage lines). Prints nothing and never exits.
ParseOutcome parse_args(const std::vector<std::string>& args);

/// A port as the command line takes it: decimal digits with an optional leading "+", 0 to
/// 65535. "010" is 10; "0x10", "-1", "65536" and "" are refused.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace vardune::command

// Each way the program starts a child, for tests of what a child gets from it: echo_args (see
// echo_args_main.cc) started each way with the flags a test gives, and what it printed.
#pragma once

#include <string>
#include <vector>

namespace vardune::testing {

struct Printed {
  const char* way;
  /// What echo_args printed; "not started: {error}" or "exit status {n}" when it did not run through.
  std::string text;
};

/// The program `echo_args` with `flags`, started by run_process with its output captured, with input fed as
/// well, with its streams inherited (the service manager, the browser opener), with input fed and
/// output discarded (the clipboard tool), and by spawn_detached (the relaunched desktop). Where
/// nobody reads its output it writes it to a file of its own (--out), read back once complete.
std::vector<Printed> echo_args_started_each_way(const std::string& echo_args, const std::vector<std::string>& flags);

}  // namespace vardune::testing

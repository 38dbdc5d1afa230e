// How a command's failure reaches the user: one line on standard error (and its next step, if
// it has one), then exit status 1.
#pragma once

#include <string>

#include "base/error.h"

namespace vardune::cli {

/// "✗ message: cause: cause\n", the mark in red and bold when colour is on, then the error's
/// hint, if any, on a line of its own indented by two blanks. Control characters in the text
/// are shown escaped, since causes may carry what a server or the user sent.
std::string error_line(const Error& error);

/// Flushes standard output (so that lines already printed come first), writes error_line to
/// standard error and ends the process at once with status 1, without shutting anything down.
[[noreturn]] void report_error(const Error& error);

}  // namespace vardune::cli

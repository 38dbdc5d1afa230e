#include "cli/report.h"

#include <cstdio>
#include <cstdlib>

#include "base/style.h"
#include "platform/terminal.h"

namespace vardune::cli {

std::string error_line(const Error& error) {
  std::string text = style::mark_error() + " " + style::escape_control(error.to_string()) + "\n";
  if (!error.hint().empty()) text += "  " + style::escape_control(error.hint()) + "\n";
  return text;
}

void report_error(const Error& error) {
  std::fflush(stdout);
  const std::string line = error_line(error);
  platform::write_std(platform::StdStream::kErr, line);
  // Running tasks end with the process: nothing is waited for after a failure.
  std::_Exit(1);
}

}  // namespace vardune::cli

#include <unistd.h>

#include <cstdlib>

#include "platform/terminal.h"

namespace vardune::platform {

bool is_terminal(StdStream stream) {
  switch (stream) {
    case StdStream::kIn: return ::isatty(STDIN_FILENO) == 1;
    case StdStream::kOut: return ::isatty(STDOUT_FILENO) == 1;
    case StdStream::kErr: return ::isatty(STDERR_FILENO) == 1;
  }
  return false;
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace vardune::platform

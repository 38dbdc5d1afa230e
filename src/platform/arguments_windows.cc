#include "platform/arguments.h"
#include "platform/wide_windows.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

namespace vardune::platform {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return {argv, argv + argc};
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

void prepare_console() {
  ::SetConsoleOutputCP(CP_UTF8);
  // Lines end in "\n" as the program writes them, not in "\r\n": the output is the same bytes
  // on every system, and a console shows it just as well.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace vardune::platform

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

bool prepare_console() {
  ::SetConsoleOutputCP(CP_UTF8);
  // Lines end in "\n" as the program writes them, not in "\r\n": the output is the same bytes
  // on every system, and a console shows it just as well.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  bool escapes = true;
  for (DWORD id : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE h = ::GetStdHandle(id);
    DWORD mode = 0;
    if (!h || h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode)) continue;  // not a console
    const DWORD wanted = mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;
    // Older consoles refuse the flag; some accept the call and leave it off.
    DWORD now = 0;
    if (!::SetConsoleMode(h, wanted) || !::GetConsoleMode(h, &now) || !(now & ENABLE_VIRTUAL_TERMINAL_PROCESSING))
      escapes = false;
  }
  return escapes;
}

}  // namespace vardune::platform

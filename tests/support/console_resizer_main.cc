// build/console_resizer(.exe): resizes the Windows console under a program as a person does by
// resizing the console's window, for tests under wine, whose console never follows the size of
// the terminal that shows it. Starts COMMAND_LINE (one argument, handed to the system as it
// stands) on this console, and each time REQUEST_FILE appears reads "COLUMNS ROWS" from it,
// removes it, and gives the active screen buffer and its window that size. Ends with the
// program's exit status; 2 when the program cannot be started or on Linux, which has no such
// console.
//   console_resizer REQUEST_FILE COMMAND_LINE
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "platform/wide_windows.h"
#endif

#include "platform/arguments.h"

namespace {

#ifdef _WIN32
// The window first shrinks into the new buffer, then the buffer takes its size, then the window
// grows to fill it: the console refuses a buffer smaller than its window, or a window larger
// than its buffer.
void resize_console(SHORT columns, SHORT rows) {
  const HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (::GetConsoleScreenBufferInfo(out, &info)) {
    SMALL_RECT inside{0, 0, static_cast<SHORT>((std::min)(columns, info.dwSize.X) - 1),
                      static_cast<SHORT>((std::min)(rows, info.dwSize.Y) - 1)};
    ::SetConsoleWindowInfo(out, TRUE, &inside);
    ::SetConsoleScreenBufferSize(out, COORD{columns, rows});
    SMALL_RECT whole{0, 0, static_cast<SHORT>(columns - 1), static_cast<SHORT>(rows - 1)};
    ::SetConsoleWindowInfo(out, TRUE, &whole);
  }
  ::CloseHandle(out);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = vardune::platform::utf8_arguments(argc, argv);
  if (args.size() != 3) {
    std::fputs("usage: console_resizer REQUEST_FILE COMMAND_LINE\n", stderr);
    return 2;
  }
#ifdef _WIN32
  const std::filesystem::path request(vardune::platform::widen(args[1]));
  std::wstring command_line = vardune::platform::widen(args[2]);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
    std::fprintf(stderr, "console_resizer: could not start %s\n", args[2].c_str());
    return 2;
  }
  ::CloseHandle(process.hThread);
  // Looked for between waits on the program: a test gives the size once it has resized the
  // terminal around the console, writing the file aside and renaming it into place.
  while (::WaitForSingleObject(process.hProcess, 50) == WAIT_TIMEOUT) {
    std::ifstream in(request);
    int columns = 0, rows = 0;
    if (!(in >> columns >> rows)) continue;
    in.close();
    std::error_code ignored;
    std::filesystem::remove(request, ignored);
    if (columns > 0 && rows > 0) resize_console(static_cast<SHORT>(columns), static_cast<SHORT>(rows));
  }
  DWORD status = 2;
  ::GetExitCodeProcess(process.hProcess, &status);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(status);
#else
  std::fputs("console_resizer: only for the Windows console\n", stderr);
  return 2;
#endif
}

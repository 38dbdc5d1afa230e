#include "platform/console_events.h"

#include <windows.h>

#include <csignal>
#include <mutex>

namespace vardune::platform {
namespace {

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_BREAK_EVENT:
      return console_event_as_ctrl_c(event) ? TRUE : FALSE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      std::raise(SIGINT);
      // The system ends the process as soon as this returns: wait here while the program stops
      // and exits (which ends this thread too), or until the system stops waiting (5 s for a
      // closed console, 20 s at log-off and shut-down).
      ::Sleep(INFINITE);
      return TRUE;
    default:
      // Ctrl+C itself goes to the C runtime, which raises SIGINT.
      return FALSE;
  }
}

}  // namespace

bool console_event_as_ctrl_c(unsigned long event) {
  if (event != CTRL_BREAK_EVENT) return false;
  // Whoever listens for Ctrl+C hears it; with nobody listening, SIGINT's default ends the
  // process, as Ctrl+Break would have.
  std::raise(SIGINT);
  return true;
}

void treat_console_events_as_ctrl_c() {
  static std::once_flag once;
  std::call_once(once, [] { ::SetConsoleCtrlHandler(&on_console_event, TRUE); });
}

}  // namespace vardune::platform

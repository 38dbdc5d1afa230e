#include <windows.h>

#include "platform/console_detach.h"

namespace vardune::platform {

void detach_own_console() {
  // Room for two: enough to tell "this process alone" from "shared with a shell".
  DWORD processes[2] = {};
  const DWORD attached = ::GetConsoleProcessList(processes, 2);
  if (console_is_own(attached)) ::FreeConsole();
}

}  // namespace vardune::platform

#include "platform/toolkit_libraries.h"

#include <windows.h>

namespace vardune::platform {

void keep_toolkit_libraries() {
  // The toolkit asks the game-controller library for controllers as it starts and frees it as it
  // ends. Wine's copy watches for controllers on a thread of its own and stops that thread when
  // it is unloaded, but the thread can still be on its way out when the library's code is
  // unmapped under it: the program then ends in a page fault instead of with its status (seen
  // about once in 300 runs of the window tests). Pinned, the library stays until the process
  // ends, as system libraries do. The toolkit takes the first of these that loads.
  for (const wchar_t* name :
       {L"xinput1_4.dll", L"xinput1_3.dll", L"xinput9_1_0.dll", L"xinput1_2.dll", L"xinput1_1.dll"}) {
    HMODULE module = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, name, &module);
  }
}

}  // namespace vardune::platform

#include "support/wine.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vardune::testing {

bool under_wine() {
#ifdef _WIN32
  // Only wine's ntdll has it.
  static const bool wine = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
#else
  return false;
#endif
}

}  // namespace vardune::testing

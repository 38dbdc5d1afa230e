#include "support/wine.h"

#include <iostream>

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

bool skipped_under_wine(std::string_view reason) {
  if (!under_wine()) return false;
  std::cout << "[   NOTE   ] skipped under wine: " << reason << std::endl;
  return true;
}

}  // namespace vardune::testing

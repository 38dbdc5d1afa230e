// Changing the environment from a test, on every system. Tests name the folder that holds the
// settings folder with XDG_CONFIG_HOME, as on Linux; on Windows that folder is APPDATA, so there
// setting or clearing the one does the same to the other.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <cstdlib>
#include <cstring>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name)) return 0;
  // Both the C library's copy and the system's, which the program's own code reads.
  _putenv_s(name, value);
  ::SetEnvironmentVariableA(name, value);
  if (std::strcmp(name, "XDG_CONFIG_HOME") == 0) setenv("APPDATA", value, 1);
  return 0;
}

inline int unsetenv(const char* name) {
  _putenv_s(name, "");
  ::SetEnvironmentVariableA(name, nullptr);
  if (std::strcmp(name, "XDG_CONFIG_HOME") == 0) unsetenv("APPDATA");
  return 0;
}
#endif

// build/planted_tool: stands in for a program that somebody dropped where Windows looks for a
// program named without a folder before it looks in the system folder: beside vardune.exe or in
// the current folder, named reg.exe, netstat.exe, cmd.exe and so on. Each run leaves its mark,
// a line with its command line added to the file "{its own path}.ran", prints "SUCCESS:" and its
// command line, and ends with 0: as a copy would that makes a failure look like success (a query
// for the logon task then finds the task's name in what it printed).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include "platform/wide_windows.h"
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  wchar_t own[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, own, MAX_PATH);
  std::filesystem::path mark(std::wstring(own, n));
  const std::string command_line = vardune::platform::narrow(::GetCommandLineW());
#else
  std::filesystem::path mark = std::filesystem::read_symlink("/proc/self/exe");
  std::string command_line;
  for (int i = 0; i < argc; ++i) command_line += (i ? " " : "") + std::string(argv[i]);
#endif
  mark += ".ran";
  std::ofstream(mark, std::ios::binary | std::ios::app) << command_line << '\n';
  std::printf("SUCCESS: %s\n", command_line.c_str());
  return 0;
}

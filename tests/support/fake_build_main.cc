// build/fake_build: a stand-in for a downloaded build that is asked for its version. Run with
// the single argument --version (anything else: exit status 2), it does what the environment
// variable VARDUNE_FAKE_BUILD says:
//   say      prints "vardune 0.3.6" and a line feed
//   exit:N   prints that too, then ends with status N
//   hang     never ends
//   run      says its line, then never ends (a program that runs from its file)
//   flood    prints a MiB
//   leave    starts a copy of itself that never ends and holds the output, then says its line
//   token    says its line when VARDUNE_TOKEN is not set, else "VARDUNE_TOKEN=" and its value
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void hang() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void leave_a_copy_running() {
#ifdef _WIN32
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  ::SetEnvironmentVariableW(L"VARDUNE_FAKE_BUILD", L"hang");
  std::wstring command = L"\"" + std::wstring(self) + L"\" --version";
  STARTUPINFOW info{};
  info.cb = sizeof info;
  PROCESS_INFORMATION started{};
  if (::CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &info, &started)) {
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
  }
#else
  if (::fork() == 0) hang();
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  if (argc != 2 || std::strcmp(argv[1], "--version") != 0) return 2;
  const char* setting = std::getenv("VARDUNE_FAKE_BUILD");
  const std::string mode = setting ? setting : "say";
  const std::string line = "vardune 0.3.6\n";
  if (mode == "hang") hang();
  if (mode == "flood") {
    say(std::string(std::size_t{1} << 20, 'v'));
    return 0;
  }
  if (mode == "leave") leave_a_copy_running();
  if (mode == "token") {
    const char* token = std::getenv("VARDUNE_TOKEN");
    say(token ? "VARDUNE_TOKEN=" + std::string(token) + "\n" : line);
    return 0;
  }
  say(line);
  if (mode == "run") hang();
  if (mode.starts_with("exit:")) return std::atoi(mode.c_str() + 5);
  return 0;
}

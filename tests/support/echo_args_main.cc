// build/echo_args: a child for tests of starting programs. Prints each argument it received as
// "<bytes>:<argument>" on a line of its own, then copies standard input to standard output
// when given --cat, writes "err" on standard error with --err, and ends with the status N of
// --exit N. With --fds (Linux) it prints each descriptor it inherited besides the standard
// streams as "fd N: {what it is}". On Windows, --handle N prints "handle:" and the path of the
// file that the handle value N stands for in this process ("handle:none" when none): whether it
// inherited it. The arguments are read the way vardune reads its own.
//   echo_args [--cat] [--err] [--fds] [--exit N] [--handle N] [ARGUMENT...]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/wide_windows.h"
#endif
#ifdef __linux__
#include <dirent.h>
#include <unistd.h>
#endif

#include "platform/arguments.h"

namespace {

void print_inherited_descriptors() {
#ifdef __linux__
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == own) continue;
    char target[512] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    std::cout << "fd " << fd << ": " << (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?") << '\n';
  }
  ::closedir(dir);
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const std::vector<std::string> args = vardune::platform::utf8_arguments(argc, argv);
  bool cat = false, err = false, fds = false;
  int status = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--cat") {
      cat = true;
    } else if (args[i] == "--fds") {
      fds = true;
    } else if (args[i] == "--err") {
      err = true;
    } else if (args[i] == "--exit" && i + 1 < args.size()) {
      status = std::atoi(args[++i].c_str());
#ifdef _WIN32
    } else if (args[i] == "--handle" && i + 1 < args.size()) {
      const auto value = static_cast<std::uintptr_t>(std::strtoull(args[++i].c_str(), nullptr, 10));
      wchar_t path[1024];
      const DWORD n = ::GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(value), path, 1024, FILE_NAME_NORMALIZED);
      std::cout << "handle:" << (n > 0 && n < 1024 ? vardune::platform::narrow(path) : std::string("none")) << '\n';
#endif
    } else {
      std::cout << args[i].size() << ':' << args[i] << '\n';
    }
  }
  if (fds) print_inherited_descriptors();
  if (cat) std::cout << std::cin.rdbuf();
  std::cout.flush();
  if (err) std::cerr << "err\n";
  return status;
}

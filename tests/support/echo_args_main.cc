// build/echo_args: a child for tests of starting programs. Prints each argument it received as
// "<bytes>:<argument>" on a line of its own, then copies standard input to standard output
// when given --cat, writes "err" on standard error with --err, and ends with the status N of
// --exit N. With --fds (Linux) it prints each descriptor it inherited besides the standard
// streams as "fd N: {what it is}". On Windows, --handle N prints "handle:" and the path of the
// file that the handle value N stands for in this process ("handle:none" when none): whether it
// inherited it. With --env it prints each entry of the environment it was given as
// "env:NAME=value". With --out FILE what it prints goes to FILE instead, whole (written beside
// it and then renamed), for a child whose standard output nobody reads. The arguments are read
// the way vardune reads its own.
//   echo_args [--cat] [--err] [--fds] [--env] [--out FILE] [--exit N] [--handle N] [ARGUMENT...]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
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

#ifndef _WIN32
extern char** environ;
#endif

namespace {

void print_environment(std::ostream& out) {
#ifdef _WIN32
  // The system's block, which is what a child is given; the C library's copy is made from it.
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; entry && *entry; entry += std::wcslen(entry) + 1) {
    out << "env:" << vardune::platform::narrow(entry) << '\n';
  }
  if (block) ::FreeEnvironmentStringsW(block);
#else
  for (char** entry = environ; *entry; ++entry) out << "env:" << *entry << '\n';
#endif
}

// Windows hands a child no descriptors by number: nothing to list there.
void print_inherited_descriptors([[maybe_unused]] std::ostream& out) {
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
    out << "fd " << fd << ": " << (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?") << '\n';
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
  bool cat = false, err = false, fds = false, environment = false;
  std::string out_file;
  std::ostringstream kept;
  int status = 0;
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--out") out_file = args[i + 1];
  }
  std::ostream& out = out_file.empty() ? std::cout : kept;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--cat") {
      cat = true;
    } else if (args[i] == "--fds") {
      fds = true;
    } else if (args[i] == "--err") {
      err = true;
    } else if (args[i] == "--env") {
      environment = true;
    } else if (args[i] == "--out" && i + 1 < args.size()) {
      ++i;
    } else if (args[i] == "--exit" && i + 1 < args.size()) {
      status = std::atoi(args[++i].c_str());
#ifdef _WIN32
    } else if (args[i] == "--handle" && i + 1 < args.size()) {
      const auto value = static_cast<std::uintptr_t>(std::strtoull(args[++i].c_str(), nullptr, 10));
      wchar_t path[1024];
      const DWORD n = ::GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(value), path, 1024, FILE_NAME_NORMALIZED);
      out << "handle:" << (n > 0 && n < 1024 ? vardune::platform::narrow(path) : std::string("none")) << '\n';
#endif
    } else {
      out << args[i].size() << ':' << args[i] << '\n';
    }
  }
  if (environment) print_environment(out);
  if (fds) print_inherited_descriptors(out);
  if (cat) out << std::cin.rdbuf();
  std::cout.flush();
  if (!out_file.empty()) {
#ifdef _WIN32
    const std::filesystem::path path = vardune::platform::utf8_path(out_file);
#else
    const std::filesystem::path path(out_file);
#endif
    std::filesystem::path partial = path;
    partial += ".partial";
    std::ofstream(partial, std::ios::binary) << kept.str();
    std::error_code ignored;
    std::filesystem::rename(partial, path, ignored);
  }
  if (err) std::cerr << "err\n";
  return status;
}

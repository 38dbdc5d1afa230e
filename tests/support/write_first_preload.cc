// Loaded into the real program with LD_PRELOAD, it stands for another program that writes a file
// between the program's check that the file is missing and its own write of it: the moment the
// program opens a temporary file beside VARDUNE_WRITE_FIRST_FILE (named "." + the file's name +
// "." ... ".tmp"), that file is written with VARDUNE_WRITE_FIRST_TEXT, once.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Open = int (*)(const char*, int, ...);

bool is_temp_for(const std::string& path, const std::string& file) {
  const auto slash = file.rfind('/');
  const std::string dir = file.substr(0, slash + 1);
  const std::string prefix = dir + "." + file.substr(slash + 1) + ".";
  return path.size() > prefix.size() + 4 && path.compare(0, prefix.size(), prefix) == 0 &&
         path.compare(path.size() - 4, 4, ".tmp") == 0;
}

void write_first(Open real, const char* path) {
  static bool done = false;
  const char* file = std::getenv("VARDUNE_WRITE_FIRST_FILE");
  const char* text = std::getenv("VARDUNE_WRITE_FIRST_TEXT");
  if (done || !file || !text || !is_temp_for(path, file)) return;
  done = true;
  const int fd = real(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text, std::strlen(text));
  ::close(fd);
}

int open_with(const char* name, const char* path, int flags, va_list args) {
  static Open real_open = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open"));
  static Open real_open64 = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open64"));
  const Open real = std::strcmp(name, "open") == 0 ? real_open : real_open64;
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
  if (flags & O_CREAT) write_first(real_open, path);
  return real(path, flags, mode);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_with("open", path, flags, args);
  va_end(args);
  return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_with("open64", path, flags, args);
  va_end(args);
  return fd;
}

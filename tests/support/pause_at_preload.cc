// Loaded into the real program with LD_PRELOAD, it stops the process at one file operation
// until the test lets it go, so that a test can line two runs up exactly:
// VARDUNE_PAUSE_AT="rename:{name}" pauses just before a rename whose target's file name is
// {name} (or begins with it, when it ends with "*"), "rename:{name}:after" once it is done;
// "link:{name}" and "link:{name}:after" likewise for a hard link, and "readlink:exe" before the
// program reads /proc/self/exe (where it learns its own path). On reaching the point it creates
// "{VARDUNE_PAUSE_FILE}.reached" and waits until "{VARDUNE_PAUSE_FILE}.go" exists (for two
// minutes at most).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

bool armed(const std::string& call, const char* to, bool* after) {
  const char* setting = std::getenv("VARDUNE_PAUSE_AT");
  if (!setting || !*setting) return false;
  std::string spec(setting);
  *after = spec.size() > 6 && spec.ends_with(":after");
  if (*after) spec.resize(spec.size() - 6);
  const std::string prefix = call + ":";
  if (!spec.starts_with(prefix)) return false;
  const char* slash = std::strrchr(to, '/');
  const std::string file = slash ? slash + 1 : to;
  std::string name = spec.substr(prefix.size());
  if (name.ends_with('*')) {
    name.pop_back();
    return file.starts_with(name);
  }
  return file == name;
}

void pause_here() {
  const char* file = std::getenv("VARDUNE_PAUSE_FILE");
  if (!file || !*file) return;
  const std::string reached = std::string(file) + ".reached";
  const std::string go = std::string(file) + ".go";
  const int fd = ::open(reached.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  const timespec tick{0, 5'000'000};
  for (int i = 0; i < 24'000 && ::access(go.c_str(), F_OK) != 0; ++i) ::nanosleep(&tick, nullptr);
}

// Calls `real` between the pauses that VARDUNE_PAUSE_AT asks for at `call` to `to`.
template <class Real>
int paused(const std::string& call, const char* to, Real real) {
  bool after = false;
  const bool pause = armed(call, to, &after);
  if (pause && !after) pause_here();
  const int result = real();
  const int saved = errno;
  if (pause && after) pause_here();
  errno = saved;
  return result;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  return paused("rename", to, [&] { return real(from, to); });
}

extern "C" int link(const char* from, const char* to) {
  using Link = int (*)(const char*, const char*);
  static const Link real = reinterpret_cast<Link>(dlsym(RTLD_NEXT, "link"));
  return paused("link", to, [&] { return real(from, to); });
}

extern "C" ssize_t readlink(const char* path, char* buf, size_t size) {
  using Readlink = ssize_t (*)(const char*, char*, size_t);
  static const Readlink real = reinterpret_cast<Readlink>(dlsym(RTLD_NEXT, "readlink"));
  ssize_t result = 0;
  paused("readlink", path, [&] {
    result = real(path, buf, size);
    return 0;
  });
  return result;
}

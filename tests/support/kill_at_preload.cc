// Loaded into the real program with LD_PRELOAD, it ends the process with SIGKILL at one file
// operation, as a power cut or `kill -9` would: VARDUNE_KILL_AT="{call}:{name}" kills it just
// before that call, "{call}:{name}:after" once the call is done. {call} is rename or link;
// {name} is the file name of the call's first path, or its beginning when it ends with "*".
#include <dlfcn.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Whether VARDUNE_KILL_AT names `call` on `from`; `after` tells which side of the call.
bool armed(const char* call, const char* from, bool* after) {
  const char* setting = std::getenv("VARDUNE_KILL_AT");
  if (!setting || !*setting) return false;
  std::string spec(setting);
  *after = spec.size() > 6 && spec.ends_with(":after");
  if (*after) spec.resize(spec.size() - 6);
  const std::size_t colon = spec.find(':');
  if (colon == std::string::npos || spec.substr(0, colon) != call) return false;
  std::string name = spec.substr(colon + 1);
  const char* slash = std::strrchr(from, '/');
  const std::string file = slash ? slash + 1 : from;
  if (name.ends_with('*')) {
    name.pop_back();
    return file.starts_with(name);
  }
  return file == name;
}

template <typename Call>
int intercept(const char* call, const char* from, Call real) {
  bool after = false;
  const bool kill = armed(call, from, &after);
  if (kill && !after) ::raise(SIGKILL);
  const int result = real();
  if (kill) ::raise(SIGKILL);
  return result;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  return intercept("rename", from, [&] { return real(from, to); });
}

extern "C" int link(const char* from, const char* to) {
  using Link = int (*)(const char*, const char*);
  static const Link real = reinterpret_cast<Link>(dlsym(RTLD_NEXT, "link"));
  return intercept("link", from, [&] { return real(from, to); });
}

// Loaded into the real program with LD_PRELOAD, it makes rename() fail for sources whose path
// ends with VARDUNE_FAIL_RENAME_FROM, with the error number VARDUNE_FAIL_RENAME_ERRNO (EIO
// when unset): the one way a test can make a rename fail that the file system would allow.
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  const char* suffix = std::getenv("VARDUNE_FAIL_RENAME_FROM");
  if (suffix && *suffix) {
    const std::size_t n = std::strlen(from), k = std::strlen(suffix);
    if (n >= k && std::strcmp(from + n - k, suffix) == 0) {
      const char* number = std::getenv("VARDUNE_FAIL_RENAME_ERRNO");
      errno = number ? std::atoi(number) : EIO;
      return -1;
    }
  }
  return real(from, to);
}

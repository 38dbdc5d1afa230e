// Loaded into the real program with LD_PRELOAD, it counts the exceptions the program raises (and
// rethrows): every one goes through the unwinder's _Unwind_RaiseException. At exit the count is
// written to the file named by VARDUNE_THROW_COUNT. Tests use it to show that work which is not
// an error (a visitor's connection ending, a race that a timer loses) raises no exception.
#include <dlfcn.h>
#include <unwind.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<long> raised{0};

struct Report {
  ~Report() {
    const char* file = std::getenv("VARDUNE_THROW_COUNT");
    if (!file || !*file) return;
    if (std::FILE* out = std::fopen(file, "w")) {
      std::fprintf(out, "%ld\n", raised.load());
      std::fclose(out);
    }
  }
} report;

}  // namespace

extern "C" _Unwind_Reason_Code _Unwind_RaiseException(struct _Unwind_Exception* exception) {
  using Real = _Unwind_Reason_Code (*)(struct _Unwind_Exception*);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
  raised.fetch_add(1, std::memory_order_relaxed);
  return real(exception);
}

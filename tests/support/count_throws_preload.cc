// Loaded into the real program with LD_PRELOAD, it counts the exceptions the program raises (and
// rethrows): every one goes through the unwinder's _Unwind_RaiseException. At exit the count is
// written to the file named by VARDUNE_THROW_COUNT. Tests use it to show that work which is not
// an error (a visitor's connection ending, a race that a timer loses) raises no exception. With
// VARDUNE_THROW_TRACE naming a file, each raise also appends its call stack there (addresses as
// "program(+offset)": `addr2line -f -C -e program offset` names them).
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>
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
  if (const char* trace = std::getenv("VARDUNE_THROW_TRACE"); trace && *trace) {
    void* frames[48];
    const int n = ::backtrace(frames, 48);
    const int fd = ::open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::backtrace_symbols_fd(frames, n, fd);
      (void)!::write(fd, "--\n", 3);
      ::close(fd);
    }
  }
  return real(exception);
}

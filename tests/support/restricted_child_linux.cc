#include "support/restricted_child.h"

#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vardune::testing {

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

void hand_over(const fs::path& path) {
  (void)::lchown(path.c_str(), kNobody, kNoGroup);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(path, ec))) return;
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    (void)::lchown(it->path().c_str(), kNobody, kNoGroup);
  }
}

/// The child's outcome: true when it exited with status 0.
bool outcome_of(pid_t child) {
  if (child < 0) return false;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool as_ordinary_user(const std::vector<fs::path>& give, const std::function<bool()>& body) {
  if (::geteuid() != 0) return body();
  for (const auto& path : give) hand_over(path);
  const pid_t child = ::fork();
  if (child == 0) {
    // Group rights first: once the user is dropped they can no longer be changed.
    const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(kNoGroup) == 0 && ::setuid(kNobody) == 0 &&
                         ::geteuid() == kNobody;
    ::_exit(!dropped ? 2 : body() ? 0 : 1);
  }
  return outcome_of(child);
}

bool with_memory_cap(std::size_t bytes, const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    // The child starts with the test process's whole address space (thread stacks included):
    // the cap is on what it maps beyond that.
    unsigned long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + bytes;
    const rlimit cap{limit, limit};
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(2);
    bool result = false;
    try {
      result = body();
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(result ? 0 : 1);
  }
  return outcome_of(child);
}

}  // namespace vardune::testing

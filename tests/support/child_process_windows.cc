#include "support/child_process.h"

#include <windows.h>

#include <string>
#include <thread>

#include "support/process_run.h"
#include "support/spawn_windows.h"
#include "support/wine.h"

namespace vardune::fake {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Child::out() const { return testing::read_all(out_); }
std::string Child::err() const { return testing::read_all(err_); }

Child::Child(const fs::path& binary, const fs::path& dir, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const ChildTerminal& terminal)
    : out_(dir / "out"), err_(dir / "err"), program_(binary.filename().string()) {
  fs::create_directories(dir);
  // Tests get no terminals here.
  if (!terminal.device.empty()) {
    status_ = 127;
    return;
  }
  std::vector<std::string> set{"NO_COLOR=1", "HOME=" + dir.string(), "APPDATA=" + (dir / ".config").string()};
  set.insert(set.end(), env.begin(), env.end());
  process_ = testing::start_windows_process(binary, args,
                                            {"VARDUNE_SERVER", "VARDUNE_TOKEN", "NO_COLOR", "HOME", "XDG_CONFIG_HOME"},
                                            set, out_, err_);
  if (!process_) status_ = 127;
}

Child::~Child() { testing::close_windows_process(process_); }

namespace {

// Under wine a program is a Linux process, and SIGINT reaches it as CTRL_C_EVENT, as Ctrl+C
// on its console would. Which Linux process it is shows in /proc: the one named `program`
// whose descriptors hold `output` (its standard output file). The caller waits for the end of
// the child, not for the shell that sends the signal.
bool interrupt_under_wine(const std::string& program, const fs::path& output) {
  const std::string out = testing::linux_path(output);
  if (out.empty()) return false;
  // One pass over every process's descriptors; then each holder is checked by name once.
  const std::string script =
      "out=$(realpath \"$1\") || exit 1\n"
      "for d in $(find /proc/[0-9]*/fd -maxdepth 1 -lname \"$out\" 2>/dev/null | sed 's|/fd/.*||' | sort -u); do\n"
      "  first=$(tr '\\0' '\\n' < \"$d/cmdline\" 2>/dev/null | head -n 1)\n"
      "  case \"$first\" in *\\\\\"$2\"|*/\"$2\"|\"$2\") kill -INT \"${d#/proc/}\" ;; esac\n"
      "done\n";
  return testing::start_linux_shell(script, {out, program});
}

}  // namespace

void Child::interrupt() const {
  if (!process_) return;
  if (testing::under_wine() && interrupt_under_wine(program_, out_)) return;
  // Windows has no way to send Ctrl+C to one process without a console of its own.
  ::TerminateProcess(process_, 130);
}

bool Child::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (out().find(text) != std::string::npos) return true;
    if (exited()) return out().find(text) != std::string::npos;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

int Child::wait(std::chrono::milliseconds timeout) {
  if (status_ < 0) status_ = testing::wait_windows_process(process_, static_cast<unsigned>(timeout.count()));
  return status_;
}

bool Child::exited() {
  if (status_ < 0) status_ = testing::wait_windows_process(process_, 0);
  return status_ >= 0;
}

}  // namespace vardune::fake

/*
 * Runs a test's child program on Linux. The constructor builds the environment and argument
 * vectors before fork; the child then points its streams at the files `out` and `err` under `dir`
 * (or at a terminal device) and execs the binary. The parent keeps only the pid. exited() reaps
 * the child with a non-blocking waitpid and caches the status in status_, which wait_for_output
 * and wait reach through exited() and the destructor checks. out() and err() re-read the whole
 * file on each call, so polling sees whatever the child has written so far.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/process_run.h"

namespace vardune::fake {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Child::out() const { return testing::read_all(out_); }
std::string Child::err() const { return testing::read_all(err_); }

Child::Child(const fs::path& binary, const fs::path& dir, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const ChildTerminal& terminal)
    : out_(dir / "out"), err_(dir / "err") {
  fs::create_directories(dir);
  // Everything the child needs is prepared before the fork: only async-signal-safe calls
  // may follow it in a threaded parent.
  const std::string program = binary.string();
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    // The name is the text before the first '='; an entry with no '=' is compared whole, since
    // find gives npos and substr then takes everything.
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "VARDUNE_SERVER" || name == "VARDUNE_TOKEN" || name == "DISPLAY" || name == "WAYLAND_DISPLAY" ||
        name == "NO_COLOR" || name == "HOME" || name == "XDG_CONFIG_HOME") {
      continue;
    }
    environment.push_back(entry);
  }
  auto set = [&environment](const std::string& entry) {
    // The prefix keeps the '=', so setting "HOME=x" drops "HOME=..." but not "HOMEDIR=...".
    // Entries from `env` are set last, so they win over NO_COLOR, HOME and XDG_CONFIG_HOME.
    const std::string prefix = entry.substr(0, entry.find('=') + 1);
    std::erase_if(environment, [&prefix](const std::string& e) { return e.starts_with(prefix); });
    environment.push_back(entry);
  };
  set("NO_COLOR=1");
  set("HOME=" + dir.string());
  set("XDG_CONFIG_HOME=" + (dir / ".config").string());
  for (const auto& e : env) set(e);
  std::vector<char*> envp;
  // These pointers point into `environment` and `arguments`, which must not change again before
  // execve uses them in the child.
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments{program};
  arguments.insert(arguments.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out_path = out_.string();
  const std::string err_path = err_.string();

  const std::string device = terminal.device;
  const bool output_on_terminal = terminal.output;

  pid_ = ::fork();
  // Zero is the child. The parent returns at once and does not wait for the exec.
  if (pid_ == 0) {
    // Truncated, so a reused `dir` starts with empty captures. They are opened only in the child,
    // so the parent holds no descriptor to them.
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (device.empty()) {
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
    } else {
      // A session of its own whose controlling terminal is the device, as a terminal's shell
      // would start it: Ctrl+C typed there reaches it.
      ::setsid();
      const int tty = ::open(device.c_str(), O_RDWR);
      // Status 126 marks a device that could not be opened or made the controlling terminal; 127
      // below marks a failed execve. wait() returns both.
      if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(126);
      ::dup2(tty, 0);
      ::dup2(output_on_terminal ? tty : out, 1);
      ::dup2(tty, 2);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

Child::~Child() {
  // status_ >= 0 means the child was already reaped. Otherwise it is killed and then reaped, so no
  // zombie is left behind.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Child::interrupt() const { ::kill(pid_, SIGINT); }

void Child::signal(int number) const { ::kill(pid_, number); }

bool Child::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (out().find(text) != std::string::npos) return true;
    // The output is read once more after the end, because the child may have written the text just
    // before it exited.
    if (exited()) return out().find(text) != std::string::npos;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

int Child::wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!exited() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return status_;
}

bool Child::exited() {
  if (status_ >= 0) return true;
  int raw = 0;
  // A death by signal gives 128 + its number: SIGKILL (9) gives 137. When waitpid returns 0 the
  // child still runs, and status_ stays -1.
  if (::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_ >= 0;
}

}  // namespace vardune::fake

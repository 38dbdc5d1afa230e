#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/self_update.h"

extern char** environ;

namespace vardune::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A file that was open for writing a moment ago may still be held by a child that another
// thread is starting (until that child's exec closes it): exec then fails with ETXTBSY for a
// short while.
constexpr int kBusyRetries = 50;
constexpr auto kBusyPause = std::chrono::milliseconds(20);
// How often the wait looks whether the build has ended while its output stays open.
constexpr int kPollMs = 20;

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::vector<char*> environment_without_token() {
  std::vector<char*> out;
  for (char** entry = environ; *entry; ++entry) {
    if (!std::string_view(*entry).starts_with("VARDUNE_TOKEN=")) out.push_back(*entry);
  }
  out.push_back(nullptr);
  return out;
}

// Starts `program --version` in a process group of its own, its output into `out`.
int spawn_version(const std::string& program, int out, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own group, so that a build that does not end is ended with whatever it started; default
  // signal handling and no blocked signals, whatever this process set up for itself.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string version = "--version";
  std::string path = program;
  char* argv[] = {path.data(), version.data(), nullptr};
  std::vector<char*> env = environment_without_token();
  int rc = 0;
  for (int attempt = 0; attempt < kBusyRetries; ++attempt) {
    rc = ::posix_spawn(pid, path.c_str(), &actions, &attr, argv, env.data());
    if (rc != ETXTBSY) break;
    std::this_thread::sleep_for(kBusyPause);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// Whether `pid` has ended, leaving it unreaped: its process group cannot be reused until then.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::string_view portable_asset() { return "vardune-linux-x64"; }

std::vector<std::string> installed_prefixes() {
  const char* listed = std::getenv("VARDUNE_PACKAGE_PREFIXES");
  if (!listed || !*listed) return {"/usr/", "/opt/"};
  std::vector<std::string> prefixes;
  std::string_view rest(listed);
  while (!rest.empty()) {
    const std::size_t end = rest.find(':');
    std::string folder(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (folder.empty()) continue;
    // A folder, never a name that merely begins alike ("/usr" must not cover "/usrlocal").
    if (!folder.ends_with('/')) folder += '/';
    prefixes.push_back(std::move(folder));
  }
  return prefixes;
}

bool updates_through_installer() { return false; }

Status start_installer(const std::string&) { return Error("There is no installer to start on this system"); }

Result<std::string> version_output(const std::filesystem::path& program, std::chrono::seconds limit) {
  const std::string not_started = program.string() + " does not start";
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Error(not_started, Error::from_errno(errno));
  Descriptor read_end{ends[0]};
  Descriptor write_end{ends[1]};
  pid_t pid = 0;
  if (const int rc = spawn_version(program.string(), write_end.fd, &pid); rc != 0) {
    return Error(not_started, Error::from_errno(rc));
  }
  ::close(write_end.fd);
  write_end.fd = -1;

  // The output is read until the build ends, not until the pipe closes: a program that it left
  // running may hold the pipe open for ever.
  const auto deadline = Clock::now() + limit;
  std::string out;
  bool ended = false, closed = false;
  while (out.size() <= kMaxVersionOutput && Clock::now() < deadline) {
    pollfd readable{read_end.fd, POLLIN, 0};
    if (closed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    } else if (::poll(&readable, 1, kPollMs) > 0) {
      char buf[1024];
      const ssize_t n = ::read(read_end.fd, buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR)) closed = true;
    }
    ended = has_ended(pid);
    if (ended) break;
  }
  if (ended && !closed) {
    // What it wrote before it ended, without waiting for writers that it left running.
    ::fcntl(read_end.fd, F_SETFL, O_NONBLOCK);
    char buf[1024];
    ssize_t n = 0;
    while (out.size() <= kMaxVersionOutput && (n = ::read(read_end.fd, buf, sizeof buf)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  const bool too_much = out.size() > kMaxVersionOutput;
  // Whatever is left of its process group goes: the build itself when it did not end in time,
  // and anything it started and left behind.
  ::kill(-pid, SIGKILL);
  const int status = reap(pid);
  if (too_much) return Error("--version wrote more than " + std::to_string(kMaxVersionOutput) + " bytes");
  if (!ended) return Error("--version gave no answer within " + std::to_string(limit.count()) + " s");
  if (WIFSIGNALED(status)) return Error("--version ended with signal " + std::to_string(WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0) return Error("--version ended with exit status " + std::to_string(WEXITSTATUS(status)));
  return out;
}

std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  return ec;
}

std::optional<Refusal> why_refused(const std::filesystem::path&, std::error_code ec) {
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    return Refusal{Refusal::Cause::kNoRights, false, {}};
  }
  if (ec == std::errc::text_file_busy) return Refusal{Refusal::Cause::kInUse, true, {}};
  if (ec == std::errc::device_or_resource_busy) return Refusal{Refusal::Cause::kInUse, false, {}};
  return std::nullopt;
}

// /proc/self/exe leads to the running file whatever its name now, even once it has none.
void note_running_build() {}

bool is_running_build(const std::filesystem::path& file) {
  struct stat running {};
  if (::stat("/proc/self/exe", &running) != 0) return true;
  struct stat there {};
  if (::stat(file.c_str(), &there) != 0) return false;
  return there.st_dev == running.st_dev && there.st_ino == running.st_ino;
}

bool remove_at_restart(const std::filesystem::path&) { return false; }

std::string terminal_command(const std::filesystem::path& program, std::string_view arguments) {
  const std::string path = program.string();
  const bool plain = !path.empty() && path.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                             "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                             "0123456789_./+-:@%,=") == std::string::npos;
  std::string out;
  if (plain) {
    out = path;
  } else {
    out = "'";
    for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    out += "'";
  }
  if (!arguments.empty()) out += " " + std::string(arguments);
  return out;
}

std::string with_more_rights(const std::string& command) { return "Run `sudo " + command + "`"; }

UpdateTurn::UpdateTurn(UpdateTurn&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
UpdateTurn::~UpdateTurn() = default;

Result<UpdateTurn> wait_for_update_turn(const std::filesystem::path&, std::chrono::milliseconds) {
  return UpdateTurn();
}

}  // namespace vardune::platform

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/child_environment.h"
#include "platform/process.h"

extern char** environ;

namespace vardune::platform {
namespace {

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Our environment less what stays with us. Pointers into `environ`: valid while nobody changes
// the environment, as posix_spawn's own reading of it requires too.
std::vector<char*> child_environment() {
  std::vector<char*> out;
  for (char** entry = environ; *entry; ++entry) {
    if (!withheld_from_children(*entry, false)) out.push_back(*entry);
  }
  out.push_back(nullptr);
  return out;
}

// The child gets its three standard streams and nothing else: every other descriptor of ours (the
// relay connections, listeners, the hand-over port, files) would otherwise live on in it, and
// in whatever it leaves running (xclip serving the selection, a relaunched desktop), keeping
// a closed share's port open and a relay connection alive. Asio opens its sockets without
// close-on-exec, so this cannot be left to the descriptors' own flags. Added after the actions
// that set up 0, 1 and 2.
void keep_only_standard_streams(posix_spawn_file_actions_t* actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
#else
  // Without closefrom in the spawn: every descriptor open now, one by one. One that another
  // thread opens meanwhile is not listed, but closing one that has gone is harmless.
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || fd <= STDERR_FILENO || fd == own) continue;
    posix_spawn_file_actions_addclose(actions, fd);
  }
  ::closedir(dir);
#endif
}

struct Pipe {
  int fd[2] = {-1, -1};
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
};

// Feeds the input and drains both outputs together, so a child that fills one pipe while we
// wait on another cannot dead-lock us.
void pump(Pipe& in, const std::string* input, Pipe* out, Pipe* err, ProcessResult& result) {
  std::size_t written = 0;
  if (input && input->empty()) in.close_end(1);
  for (;;) {
    pollfd fds[3];
    int n = 0;
    int in_idx = -1, out_idx = -1, err_idx = -1;
    if (in.fd[1] >= 0) fds[in_idx = n++] = {in.fd[1], POLLOUT, 0};
    if (out && out->fd[0] >= 0) fds[out_idx = n++] = {out->fd[0], POLLIN, 0};
    if (err && err->fd[0] >= 0) fds[err_idx = n++] = {err->fd[0], POLLIN, 0};
    if (n == 0) return;
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (in_idx >= 0 && fds[in_idx].revents) {
      const ssize_t w = ::write(in.fd[1], input->data() + written, input->size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if (w < 0 && errno != EINTR && errno != EAGAIN) written = input->size();
      if (written >= input->size()) in.close_end(1);
    }
    auto drain = [](Pipe* p, int idx, pollfd* fds, std::string& into) {
      if (idx < 0 || !fds[idx].revents) return;
      char buf[16384];
      const ssize_t r = ::read(p->fd[0], buf, sizeof buf);
      if (r > 0) {
        into.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        p->close_end(0);
      }
    };
    drain(out, out_idx, fds, result.out);
    drain(err, err_idx, fds, result.err);
  }
}

}  // namespace

Result<ProcessResult> run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) return Error("Could not run an empty command");
  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  bool pipes_ok = true;
  if (options.input) {
    pipes_ok = pipes_ok && in.open();
    if (pipes_ok) posix_spawn_file_actions_adddup2(&actions, in.fd[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.capture_output) {
    pipes_ok = pipes_ok && out.open() && err.open();
    if (pipes_ok) {
      posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);
    }
  } else if (options.discard_output) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  keep_only_standard_streams(&actions);
  if (!pipes_ok) {
    const int e = errno;
    posix_spawn_file_actions_destroy(&actions);
    return Error::from_errno(e).context("Could not run " + argv[0]);
  }
  // Writing to a child that has gone must fail with EPIPE, not kill us.
  ::signal(SIGPIPE, SIG_IGN);
  pid_t pid = 0;
  auto args = c_argv(argv);
  auto environment = child_environment();
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error::from_errno(rc).context("Could not run " + argv[0]);

  in.close_end(0);
  // A blocking write could wait for a child that itself waits for us to read its output.
  if (in.fd[1] >= 0) ::fcntl(in.fd[1], F_SETFL, ::fcntl(in.fd[1], F_GETFL) | O_NONBLOCK);
  out.close_end(1);
  err.close_end(1);
  ProcessResult result;
  pump(in, options.input ? &*options.input : nullptr, options.capture_output ? &out : nullptr,
       options.capture_output ? &err : nullptr, result);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::from_errno(errno).context("Could not run " + argv[0]);
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

Status spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error("Could not run an empty command");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  keep_only_standard_streams(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  auto args = c_argv(argv);
  auto environment = child_environment();
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::from_errno(rc).context("Could not run " + argv[0]);
  // Reap it in the background so that it never lingers as a zombie.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return {};
}

}  // namespace vardune::platform

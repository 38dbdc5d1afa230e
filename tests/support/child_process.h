// A run of the real `vardune` binary (or of another program a test needs) that a test talks to
// while it runs; testing::ScratchHome runs one to its end. Its own HOME and settings folder, no
// colour and no display, standard output and error captured in files next to the settings, so
// that a test can wait for a line and read both streams at any time. This is the one way tests
// start a program.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace vardune::fake {

/// A terminal for the child: its controlling terminal, standard input and standard error, and
/// with `output` its standard output too (then not captured). Not on Windows.
struct ChildTerminal {
  std::string device;
  bool output = false;
};

class Child {
 public:
  /// Starts `binary` with `args`. `dir` (created when missing) becomes HOME (settings under `dir`/.config) and holds
  /// the captured "out" and "err"; `env` entries ("NAME=value") are set last, after the
  /// server and token variables of the test's own environment have been cleared. Standard input
  /// is empty unless `terminal` names one.
  Child(const std::filesystem::path& binary, const std::filesystem::path& dir, const std::vector<std::string>& args,
        const std::vector<std::string>& env, const ChildTerminal& terminal = {});
  /// Kills the process when it still runs.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::string out() const;
  std::string err() const;
  /// Sends Ctrl+C: SIGINT, which wine turns into CTRL_C_EVENT. Windows itself has no way to send
  /// it to one process: there the child is ended.
  void interrupt() const;
#ifndef _WIN32
  /// Sends any signal (what a service manager or a closed terminal sends, for instance).
  void signal(int number) const;
#endif

  /// How long the waits below give the program by default: far above what it takes to start,
  /// print or end even on a loaded machine or under wine, so only a fault waits it out.
  static constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

  /// Waits until standard output holds `text`; false after `timeout` or when the child ended.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = kPatience);
  /// The exit status (128 + signal when killed), waiting up to `timeout`; -1 when it is still
  /// running then.
  int wait(std::chrono::milliseconds timeout = kPatience);
#ifndef _WIN32
  /// The process id, for reading what /proc says about the run.
  int pid() const { return pid_; }
#endif

 private:
  bool exited();

  std::filesystem::path out_;
  std::filesystem::path err_;
#ifdef _WIN32
  std::string program_;      // the file name of the binary
  void* process_ = nullptr;  // the process handle
#else
  int pid_ = -1;
#endif
  int status_ = -1;
};

}  // namespace vardune::fake

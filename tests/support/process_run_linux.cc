/*
 * Linux form of ScratchHome::run: one /bin/sh command run by std::system, where env unsets
 * VARDUNE_SERVER and VARDUNE_TOKEN and sets NO_COLOR, HOME and XDG_CONFIG_HOME before the caller's
 * words. Streams go to files in the scratch folder, which are read back after the run.
 */
#include <sys/wait.h>

#include <cstdlib>

#include "support/process_run.h"

namespace vardune::testing {

namespace fs = std::filesystem;

ProcessOutcome ScratchHome::run(const fs::path& binary, const std::vector<std::string>& args, const std::string& env,
                                const std::string& terminal, bool output_on_terminal) const {
  const std::string out = shell_quoted((dir_ / "out").string());
  const std::string err = shell_quoted((dir_ / "err").string());
  // setsid -w -c makes the program a session leader with its standard input as controlling
  // terminal, and waits for it. The caller's env goes in unquoted so the shell splits it into
  // words.
  std::string command = std::string(terminal.empty() ? "" : "setsid -w -c ") +
                        "env -u VARDUNE_SERVER -u VARDUNE_TOKEN NO_COLOR=1 HOME=" + shell_quoted(dir_.string()) +
                        " XDG_CONFIG_HOME=" + shell_quoted(config_dir().string()) + " " + env + " " +
                        shell_quoted(binary.string());
  for (const auto& a : args) command += " " + shell_quoted(a);
  if (terminal.empty()) {
    command += " </dev/null >" + out + " 2>" + err;
  } else {
    const std::string device = shell_quoted(terminal);
    command += " <" + device + " >" + (output_on_terminal ? device : out) + " 2>" + device;
  }
  std::error_code ignored;
  fs::remove(dir_ / "out", ignored);  // a run that writes none leaves none from an earlier run
  const int raw = std::system(command.c_str());
  // A program killed by a signal gives -1, since only a normal exit has a status.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_all(dir_ / "out"), read_all(dir_ / "err")};
}

}  // namespace vardune::testing

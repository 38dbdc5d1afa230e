// Running the real `vardune` binary from a test as a user would run it: a private home and
// settings folder, the exit status, and what landed on each stream.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace vardune::testing {

struct ProcessOutcome {
  int status = -1;  // 128 + the signal when the program was killed
  std::string out;
  std::string err;
};

/// The whole file; empty when it cannot be read.
std::string read_all(const std::filesystem::path& path);

/// `text` as one word for /bin/sh, whatever it holds.
std::string shell_quoted(std::string_view text);

/// The words of `text` as /bin/sh splits them, with single quotes as shell_quoted writes them
/// and a backslash escaping the next character.
std::vector<std::string> shell_words(const std::string& text);

/// A private folder for one test, removed with everything in it: HOME is the folder itself and
/// XDG_CONFIG_HOME its "config" folder, so nothing touches the user's own settings.
class ScratchHome {
 public:
  explicit ScratchHome(std::string_view tag);
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path config_dir() const { return dir() / "config"; }
  std::filesystem::path config_file() const { return config_dir() / "vardune" / "config.json"; }

  /// Runs `binary` with `args` and no colour; VARDUNE_SERVER and VARDUNE_TOKEN are unset unless
  /// `env` (shell words such as "NAME=value") sets them. Standard input is empty, unless
  /// `terminal` names a pseudo-terminal: that becomes the controlling terminal, standard input and
  /// standard error, and with `output_on_terminal` standard output too (the outcome's `out` is
  /// then empty; the terminal shows it); otherwise standard output goes to a file.
  ProcessOutcome run(const std::filesystem::path& binary, const std::vector<std::string>& args,
                     const std::string& env = "", const std::string& terminal = "",
                     bool output_on_terminal = false) const;

 private:
  TempDir dir_;
};

}  // namespace vardune::testing

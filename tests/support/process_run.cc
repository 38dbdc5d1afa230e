/*
 * Helpers the test runners share: reading a whole file, quoting a text as one /bin/sh word and
 * splitting such words back, and a ScratchHome::run that starts the binary through fake::Child
 * with the scratch config folder in both XDG_CONFIG_HOME and APPDATA. shell_quoted and shell_words
 * undo each other, so an `env` string built with shell_quoted splits back into the same NAME=value
 * words.
 */
#include "support/process_run.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <utility>

#include "support/child_process.h"

namespace vardune::testing {

namespace fs = std::filesystem;

// A missing or unreadable file gives a stream with nothing to insert, so the result is empty.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Each single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'. An empty text gives ''.
std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The words of `env` ("NAME=value" shell words, single quotes as shell_quoted writes them).
std::vector<std::string> shell_words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  // Outside quotes a backslash takes the next character as it is; a lone backslash at the very end
  // falls to the last branch and is kept.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\'') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == '\'') {
      // An opening quote starts a word even if nothing follows it, so '' yields one empty word.
      quoted = in_word = true;
    } else if (c == '\\' && i + 1 < text.size()) {
      word += text[++i];
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}


ScratchHome::ScratchHome(std::string_view tag) : dir_(tag) { fs::create_directories(config_dir()); }

ProcessOutcome ScratchHome::run(const fs::path& binary, const std::vector<std::string>& args, const std::string& env,
                                const std::string& terminal, bool output_on_terminal) const {
  // The settings folder goes in XDG_CONFIG_HOME here and in APPDATA on Windows.
  std::vector<std::string> set{"XDG_CONFIG_HOME=" + config_dir().string(), "APPDATA=" + config_dir().string()};
  // The caller's words come after the two settings-folder words.
  for (auto& word : shell_words(env)) set.push_back(std::move(word));
  std::error_code ignored;
  fs::remove(dir() / "out", ignored);  // a run that writes none leaves none from an earlier run
  fake::Child child(binary, dir(), args, set, {terminal, output_on_terminal});
  // Waits at most ten minutes for the child.
  const int status = child.wait(std::chrono::minutes(10));
  return {status, child.out(), child.err()};
}

}  // namespace vardune::testing

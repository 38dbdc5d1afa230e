/*
 * Windows form of ScratchHome::run: the binary is started directly, with VARDUNE_SERVER and
 * VARDUNE_TOKEN left out and NO_COLOR, HOME and APPDATA set ahead of the caller's NAME=value
 * words. Its standard output and error go to files in the scratch folder, which are read back once
 * the process ends.
 */
#include <utility>

#include "support/process_run.h"
#include "support/spawn_windows.h"

namespace vardune::testing {

namespace fs = std::filesystem;

namespace {

// The words of `env` ("NAME=value" shell words, single quotes as shell_quoted writes them).
std::vector<std::string> shell_words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\'') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == '\'') {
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

}  // namespace

// The settings folder is APPDATA's "vardune" here, so config_dir() stands in for it.
ProcessOutcome ScratchHome::run(const fs::path& binary, const std::vector<std::string>& args, const std::string& env,
                                const std::string& terminal, bool) const {
  // Terminals are refused at once with status -1 and the reason in err.
  if (!terminal.empty()) return {-1, "", "terminals are not available to tests on Windows"};
  std::vector<std::string> set{"NO_COLOR=1", "HOME=" + dir_.string(), "APPDATA=" + config_dir().string()};
  for (auto& word : shell_words(env)) set.push_back(word);
  // A null handle means the process could not start.
  void* process = start_windows_process(binary, args, {"VARDUNE_SERVER", "VARDUNE_TOKEN"}, set, dir_ / "out", dir_ / "err");
  if (!process) return {-1, "", "could not start " + binary.string()};
  const int status = wait_windows_process(process, 120000);
  ::vardune::testing::close_windows_process(process);
  // The files are read after the process handle is closed; a file that was never written reads as
  // empty.
  return {status, read_all(dir_ / "out"), read_all(dir_ / "err")};
}

}  // namespace vardune::testing

// Linux has no folder dialog of its own: the desktop's dialog programs are asked in turn, zenity
// first, then kdialog, each from an argument vector.
#include <filesystem>
#include <vector>

#include "platform/folder_picker.h"
#include "platform/process.h"

namespace vardune::platform {

namespace {

// What a dialog program printed: the folder on its first line.
std::optional<std::string> chosen(const std::string& out) {
  std::string folder = out.substr(0, out.find('\n'));
  if (folder.empty()) return std::nullopt;
  return folder;
}

}  // namespace

Result<std::optional<std::string>> pick_folder(std::string_view title, const std::optional<std::string>& start) {
  // An absolute start folder can never be read as an option of the dialog program.
  std::optional<std::string> from;
  if (start && !start->empty()) {
    std::error_code ignored;
    from = std::filesystem::absolute(*start, ignored).string();
  }
  const ProcessOptions capture{.input = std::nullopt, .capture_output = true};
  // Whether either program could be started: a fresh system often has neither, and the user
  // must then hear that there is no dialog rather than see nothing happen.
  bool started = false;

  std::vector<std::string> zenity{"zenity", "--file-selection", "--directory", "--title", std::string(title)};
  // zenity opens inside a folder only when the name ends with "/".
  if (from && !from->empty()) zenity.push_back("--filename=" + *from + (from->ends_with('/') ? "" : "/"));
  if (auto run = run_process(zenity, capture)) {
    started = true;
    // 0: chosen; 1: cancelled. Anything else means zenity could not show its dialog here.
    if (run->exit_code == 0) return chosen(run->out);
    if (run->exit_code == 1) return std::optional<std::string>();
  }

  std::vector<std::string> kdialog{"kdialog", "--title", std::string(title), "--getexistingdirectory"};
  if (from && !from->empty()) kdialog.push_back(*from);
  if (auto run = run_process(kdialog, capture)) {
    started = true;
    if (run->exit_code == 0) return chosen(run->out);
    if (run->exit_code == 1) return std::optional<std::string>();
  }
  if (!started) return Error("No folder picker is installed (zenity or kdialog)");
  return Error("The folder picker could not be shown");
}

}  // namespace vardune::platform

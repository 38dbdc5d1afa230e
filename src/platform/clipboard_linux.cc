#include "platform/clipboard.h"

#include "platform/process.h"
#include "platform/terminal.h"

namespace vardune::platform {
namespace {

bool set(const char* name) {
  auto v = env(name);
  return v && !v->empty();
}

}  // namespace

Status set_clipboard(std::string_view text) {
  std::vector<std::vector<std::string>> tools;
  if (set("WAYLAND_DISPLAY")) tools.push_back({"wl-copy"});
  if (set("DISPLAY")) {
    tools.push_back({"xclip", "-selection", "clipboard"});
    tools.push_back({"xsel", "-b", "-i"});
  }
  if (tools.empty()) return Error("No clipboard is available on this display");
  std::optional<Error> last;
  for (const auto& argv : tools) {
    // The tools stay behind in the background to serve the selection, holding on to the output
    // they were given: waiting for its end would hang until someone else copies.
    auto r = run_process(argv, {.input = std::string(text), .discard_output = true});
    if (r.ok() && r->exit_code == 0) return {};
    last = r.ok() ? Error(argv[0] + " exited with status " + std::to_string(r->exit_code)) : std::move(r).error();
  }
  return std::move(*last).context("Could not copy to the clipboard");
}

}  // namespace vardune::platform

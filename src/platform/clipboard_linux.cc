#include "platform/clipboard.h"

#include <system_error>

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
  // What to install when none of the tools is there, by the kind of session.
  std::string packages;
  if (set("WAYLAND_DISPLAY")) {
    tools.push_back({"wl-copy"});
    packages = "wl-clipboard";
  }
  if (set("DISPLAY")) {
    tools.push_back({"xclip", "-selection", "clipboard"});
    tools.push_back({"xsel", "-b", "-i"});
    packages = packages.empty() ? "xclip or xsel" : packages + " or xclip";
  }
  // A terminal without a graphical session (over SSH, a text console) has no clipboard to give.
  if (tools.empty()) return Error("No clipboard in this session").with_hint("select the text with the mouse");
  std::optional<Error> refused;  // from the first tool that is there but did not copy
  for (const auto& argv : tools) {
    // The tools stay behind in the background to serve the selection, holding on to the output
    // they were given: waiting for its end would hang until someone else copies.
    auto r = run_process(argv, {.input = std::string(text), .discard_output = true});
    if (r.ok() && r->exit_code == 0) return {};
    const bool missing = !r.ok() && r.error().code() == std::errc::no_such_file_or_directory;
    if (!missing && !refused)
      refused = r.ok() ? Error(argv[0] + " exited with status " + std::to_string(r->exit_code)) : std::move(r).error();
  }
  if (!refused) return Error("No clipboard tool").with_hint("install " + packages);
  return std::move(*refused).context("Could not copy to the clipboard");
}

}  // namespace vardune::platform

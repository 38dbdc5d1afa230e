/*
 * Hands a checked http(s) address to xdg-open and turns its failures into errors, with a hint
 * where the cause is known.
 */
#include "platform/browser.h"

#include <string>
#include <system_error>

#include "platform/process.h"

namespace vardune::platform {

Status open_browser(std::string_view url) {
  if (!is_web_url(url)) return Error("Refusing to open \"" + std::string(url) + "\": not a web address");
  auto r = run_process({"xdg-open", std::string(url)}, {.capture_output = true});
  if (!r.ok()) {
    // ENOENT from starting the process means xdg-open itself is not installed.
    if (r.error().code() == std::errc::no_such_file_or_directory)
      return Error("No xdg-open to start the browser with").with_hint("install xdg-utils");
    return std::move(r).error().context("Could not open the browser");
  }
  // xdg-open's status when nothing it knows of can open the address: no browser here.
  constexpr int kNoTool = 3;
  if (r->exit_code == kNoTool) return Error("No browser found").with_hint("open the address yourself");
  // Any other nonzero status gets no hint, only the number.
  if (r->exit_code != 0) return Error("Could not open the browser: xdg-open exited with status " + std::to_string(r->exit_code));
  return {};
}

}  // namespace vardune::platform

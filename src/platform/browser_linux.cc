#include "platform/browser.h"

#include <string>

#include "platform/process.h"

namespace vardune::platform {

Status open_browser(std::string_view url) {
  if (!is_web_url(url)) return Error("Refusing to open \"" + std::string(url) + "\": not a web address");
  auto r = run_process({"xdg-open", std::string(url)}, {.capture_output = true});
  if (!r.ok()) return std::move(r).error().context("Could not open the browser");
  if (r->exit_code != 0) return Error("Could not open the browser: xdg-open exited with status " + std::to_string(r->exit_code));
  return {};
}

}  // namespace vardune::platform

#include "platform/browser.h"

#include <string>

#include "platform/process.h"

namespace vardune::platform {

bool is_web_url(std::string_view url) {
  auto starts = [&](std::string_view p) {
    if (url.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != p[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

Status open_browser(std::string_view url) {
  if (!is_web_url(url)) return Error("Refusing to open \"" + std::string(url) + "\": not a web address");
  auto r = run_process({"xdg-open", std::string(url)}, {.capture_output = true});
  if (!r.ok()) return std::move(r).error().context("Could not open the browser");
  if (r->exit_code != 0) return Error("Could not open the browser: xdg-open exited with status " + std::to_string(r->exit_code));
  return {};
}

}  // namespace vardune::platform

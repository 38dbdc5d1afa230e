/*
 * Turns the time between two steady-clock instants into a short age text, and a URL into the host
 * part shown for it.
 */
#include "gui/widget_text.h"

namespace vardune::gui {

std::string relative_time(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now) {
  long long n = now > since ? std::chrono::duration_cast<std::chrono::seconds>(now - since).count() : 0;
  if (n <= 4) return "just now";
  if (n < 60) return std::to_string(n) + "s ago";
  // Division truncates: 119 s gives "1m ago".
  if (n < 3600) return std::to_string(n / 60) + "m ago";
  if (n < 86400) return std::to_string(n / 3600) + "h ago";
  return std::to_string(n / 86400) + "d ago";
}

std::string display_host(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  // With no "/", find gives npos and substr keeps the rest.
  return std::string(url.substr(0, url.find('/')));
}

}  // namespace vardune::gui

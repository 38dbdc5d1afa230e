#include <cstdlib>
#include <string_view>

#include "platform/self_update.h"

namespace vardune::platform {

std::string_view portable_asset() { return "vardune-linux-x64"; }

std::vector<std::string> installed_prefixes() {
  const char* listed = std::getenv("VARDUNE_PACKAGE_PREFIXES");
  if (!listed || !*listed) return {"/usr/", "/opt/"};
  std::vector<std::string> prefixes;
  std::string_view rest(listed);
  while (!rest.empty()) {
    const std::size_t end = rest.find(':');
    std::string folder(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (folder.empty()) continue;
    // A folder, never a name that merely begins alike ("/usr" must not cover "/usrlocal").
    if (!folder.ends_with('/')) folder += '/';
    prefixes.push_back(std::move(folder));
  }
  return prefixes;
}

bool updates_through_installer() { return false; }

Status start_installer(const std::string&) { return Error("There is no installer to start on this system"); }

}  // namespace vardune::platform

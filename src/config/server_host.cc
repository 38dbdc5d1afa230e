#include "config/server_host.h"

namespace vardune::config {

Result<std::string> server_host(std::string_view server) {
  if (const auto scheme = server.find("://"); scheme != std::string_view::npos) server.remove_prefix(scheme + 3);
  const std::string_view authority = server.substr(0, server.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(authority);
  return Error("The server in that link carries a user name before \"@\": it would connect to " +
               std::string(authority.substr(at + 1)) + ". No vardune server needs one, so the link is refused");
}

}  // namespace vardune::config

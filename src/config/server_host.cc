/*
 * Reads the scheme and authority of a server URL by plain text scanning. url_scheme() looks at the
 * text before the first "://". server_host() uses it to refuse schemes other than http and https,
 * then cuts out the authority and refuses any user part before "@". Each error is worded by
 * ServerSource, as "that link" or "that URL".
 */
#include "config/server_host.h"

#include "base/unicode.h"

namespace vardune::config {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::string> url_scheme(std::string_view text) {
  const auto end = text.find("://");
  if (end == std::string_view::npos || end == 0 || !is_alpha(text.front())) return std::nullopt;
  const std::string_view name = text.substr(0, end);
  for (char c : name) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return unicode::to_lower(name);
}

Result<std::string> server_host(std::string_view server, ServerSource source) {
  const bool typed = source == ServerSource::kTyped;
  if (const auto scheme = url_scheme(server); scheme && *scheme != "http" && *scheme != "https") {
    if (!typed) return Error("The server in that link is not an http(s) address");
    return Error("That URL begins with " + quoted_for_message(server.substr(0, scheme->size() + 3)) +
                 ": a vardune server is reached over https:// or http://");
  }
  // Text without "://" is read from its start, so "relay.example/x" gives "relay.example".
  if (const auto scheme = server.find("://"); scheme != std::string_view::npos) server.remove_prefix(scheme + 3);
  const std::string_view authority = server.substr(0, server.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(authority);
  const std::string contacted(authority.substr(at + 1));
  if (typed) {
    return Error("That URL carries a user name before \"@\": it would connect to " + contacted +
                 ". No vardune server needs one, so the URL is refused");
  }
  return Error("The server in that link carries a user name before \"@\": it would connect to " + contacted +
               ". No vardune server needs one, so the link is refused");
}

}  // namespace vardune::config

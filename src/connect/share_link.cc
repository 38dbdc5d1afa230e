#include "connect/share_link.h"

#include <algorithm>

#include "auth/link.h"
#include "base/percent.h"
#include "base/unicode.h"
#include "config/config.h"
#include "config/server_host.h"

namespace vardune::connect {
namespace {

constexpr std::string_view kScheme = "vardune://";

bool is_http_url(std::string_view text) {
  const auto scheme = config::url_scheme(text);
  return scheme && (*scheme == "http" || *scheme == "https");
}

// Strips every leading and trailing '/', so "//CODE/" becomes "CODE" and "///" becomes empty.
std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

struct LinkParts {
  std::string code;
  std::optional<std::string> server;
};

// "vardune://" [connect...] ['/'] CODE ['/'] ['?' query]. The code is taken as written: only
// the server value is percent-decoded.
Result<LinkParts> parse_scheme_link(std::string_view rest) {
  const auto question = rest.find('?');
  std::string_view path = rest.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
  while (path.starts_with("connect")) path.remove_prefix(7);
  path = trim_slashes(path);
  if (path.empty()) return Error("That link carries no share code");

  LinkParts parts{std::string(path), std::nullopt};
  // The query is split on '&'. A piece without '=' or with another key is skipped. Each "server"
  // piece overwrites the one before it, so the last wins. Any server value that is not http(s)
  // fails the whole link.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos || piece.substr(0, eq) != "server") continue;
    const std::string decoded = percent_decode(piece.substr(eq + 1));
    if (!is_http_url(decoded)) return Error("The server in that link is not an http(s) address");
    parts.server = config::normalize_server_url(decoded);
  }
  return parts;
}

// "http(s)://HOST/.../CODE", the scheme in any case: nothing but the last non-empty path piece is
// looked at, so a query or fragment after the code stays part of it (and fails the character
// check).
Result<LinkParts> parse_web_link(std::string_view text) {
  const auto scheme_end = text.find("://");
  const std::string_view scheme = text.substr(0, scheme_end);
  const std::string_view rest = text.substr(scheme_end + 3);
  const auto slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  if (host.empty()) return Error("\"" + std::string(text) + "\" has no server in it");
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  std::string_view code;
  while (!path.empty()) {
    const auto cut = path.find('/');
    const std::string_view piece = path.substr(0, cut);
    if (!piece.empty()) code = piece;
    path = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
  }
  if (code.empty()) return Error("\"" + std::string(text) + "\" has no share code in it");
  // The server is only scheme and host, so a path before the code, such as "/@vardune/connect", is
  // dropped.
  return LinkParts{std::string(code), config::normalize_server_url(std::string(scheme) + "://" + std::string(host))};
}

bool is_code_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

Result<ShareLink> parse_share_link(std::string_view link, const std::optional<std::string>& server) {
  if (auth::parse_invite_link(link)) {
    return Error("That is an invite link. Run `vardune login " + std::string(link) + "` instead");
  }
  const std::string_view text = unicode::trim(link);

  // A bare code starts with no server and stays so unless one of the two link forms matches.
  Result<LinkParts> parts = LinkParts{std::string(text), std::nullopt};
  if (text.starts_with(kScheme)) {
    parts = parse_scheme_link(text.substr(kScheme.size()));
  } else if (is_http_url(text)) {
    parts = parse_web_link(text);
  }
  if (!parts) return std::move(parts).error();
  // The link's server must name a usable host before the code is checked, so a bad server is
  // reported first.
  if (parts->server) {
    if (auto host = config::server_host(*parts->server); !host) return std::move(host).error();
  }

  const std::string& code = parts->code;
  if (code.empty() || !std::all_of(code.begin(), code.end(), is_code_char)) {
    return Error("The share code must be alphanumeric");
  }
  // With a 26-character suffix, a code needs at least 27 characters so that the name is not empty.
  if (code.size() <= kCodeSuffix) return Error("That share code is too short");

  // Settings are read even when --server is given, and their error ends the parse. A bad code is
  // reported before any settings error.
  Result<config::Config> settings = config::load();
  if (!settings) return std::move(settings).error();

  std::optional<std::string> chosen;
  if (server) {
    Result<std::string> given = config::server_url(*server);
    if (!given) return std::move(given).error();
    chosen = std::move(*given);
  } else if (parts->server) {
    chosen = std::move(parts->server);
  } else {
    Result<std::optional<std::string>> configured = config::server_to_contact(*settings);
    if (!configured) return std::move(configured).error();
    chosen = std::move(*configured);
  }
  // This is reached only when no --server was given, the link carried no server and
  // server_to_contact found none.
  if (!chosen) return Error("No server in that code. Paste the whole link, or use --server <url>");

  // The name is the code minus its suffix: a 30-character code gives a 4-character name.
  return ShareLink{code, code.substr(0, code.size() - kCodeSuffix), std::move(*chosen)};
}

}  // namespace vardune::connect

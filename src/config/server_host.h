// The host that a server URL makes the program contact, as a question to the user names it, and
// the refusals of a server URL that cannot be what it looks like: a scheme that no vardune
// server speaks, and a user name that hides the host (server_url() applies them to every server
// taken in).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vardune::config {

/// Where a server URL was taken from, which its refusal names: typed by the user (an option, a
/// prompt, a field of the desktop, `config set`, VARDUNE_SERVER, the settings), or carried in an
/// invite or share link.
enum class ServerSource { kTyped, kLink };

/// The scheme of a text that begins with one followed by "://" ("HTTPS://x" gives "https"),
/// lower-cased; nothing when the text before the first "://" is no scheme name (a letter, then
/// letters, digits, "+", "-" or "."), or there is no "://". "relay.example:8443" has none.
std::optional<std::string> url_scheme(std::string_view text);

/// The part of `server` after "://" up to the first "/", "?" or "#": the host, with the port
/// when the URL gives one ("http://127.0.0.1:46031/x" gives "127.0.0.1:46031"). Refused, sending
/// the user nowhere:
/// - a scheme other than http and https (read without regard to case): "The server in that link
///   is not an http(s) address", or for a typed one "That URL begins with \"ftp://\": a vardune
///   server is reached over https:// or http://";
/// - a user name before "@": "http://relay.example.com-login@127.0.0.1:46031" reaches
///   127.0.0.1, not relay.example.com, and no vardune server needs one. The error names the host
///   that would be contacted, and says "that link" or, for a typed one, "that URL".
Result<std::string> server_host(std::string_view server, ServerSource source = ServerSource::kLink);

}  // namespace vardune::config

// The host that a server URL makes the program contact, as a question to the user names it, and
// the refusal of a user name that hides it (server_url() applies it to every server taken in).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vardune::config {

/// The part of `server` after "://" up to the first "/", "?" or "#": the host, with the port
/// when the URL gives one ("http://127.0.0.1:46031/x" gives "127.0.0.1:46031"). A user name
/// before "@" there is refused: "http://relay.example.com-login@127.0.0.1:46031" reaches
/// 127.0.0.1, not relay.example.com, and no vardune server needs one. The error names the host
/// that would be contacted.
Result<std::string> server_host(std::string_view server);

}  // namespace vardune::config

// Share links: the text a joiner gives (`vardune connect <link>`, or what is pasted into the
// desktop's connect page) turned into the share code, the share's name and the relay server.
//
// Accepted forms, after trimming white space:
//   https://relay.example/@vardune/connect/CODE   (any http(s) link: the last non-empty path
//                                                  piece is the code, scheme and host the server)
//   vardune://connect/CODE?server=https%3A%2F%2Frelay.example
//   CODE                                          (the server comes from --server or settings)
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vardune::connect {

/// Characters at the end of a share code that are not part of the share's name.
inline constexpr std::size_t kCodeSuffix = 26;

struct ShareLink {
  /// At least 27 characters, each an ASCII letter, digit or '-'.
  std::string code;
  /// The code without its last 26 characters; shown as the share's name.
  std::string name;
  /// Base URL of the relay server, beginning with "http://" or "https://", no trailing '/'.
  std::string server;
  bool operator==(const ShareLink&) const = default;
};

/// Parses `link`; `server` (the command line's --server) beats the server in the link, which
/// beats the configured one. Reads the settings (config::load) once the code has been checked,
/// and returns their error if they cannot be read. Messages quote the text as described in
/// share_link.cc; an invite link is refused with a hint to `vardune login`, and a server in the
/// link (or in --server, or configured) with a user name with config::server_host's error.
Result<ShareLink> parse_share_link(std::string_view link, const std::optional<std::string>& server);

}  // namespace vardune::connect

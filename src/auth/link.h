// Linking a device by API key or invite link, and unlinking it. A device is linked when
// config.json holds a server URL and a token that the server accepts; linking writes both only
// after the server has accepted the token, so a failed link leaves the file as it was.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/records.h"
#include "base/result.h"

namespace vardune::auth {

/// A recognised invite link: the normalised server URL and the token ("/" trimmed; may be empty).
struct InviteLink {
  std::string server;
  std::string token;
  bool operator==(const InviteLink&) const = default;
};

/// The server and the account of a successful link. Callers print the server URL they passed.
struct LinkResult {
  api::ServerInfo info;
  api::Me me;
};

/// Recognises "vardune://invite/{token}?server={percent-encoded URL}" and
/// "{http(s) server}/@vardune/invite/{token}" (surrounding white space ignored); anything else
/// gives nothing.
std::optional<InviteLink> parse_invite_link(std::string_view text);

/// Refuses a server that config::server_url() refuses, sending nothing. Checks the server (/info:
/// its failure is returned as is) and the key (/whoami: a refusal, api::is_refusal(), becomes
/// "The server did not accept that token"; a server that cannot be reached or read says so as
/// /info would), then stores the normalised server URL and the key as the device token. Other
/// settings keep their stored values.
boost::asio::awaitable<Result<LinkResult>> link_with_key(std::string server, std::string key,
                                                         bool accept_invalid_certs);

/// "That invite link carries no token" for an empty token, and config::server_host's refusal of
/// the link's server (nothing sent for either). The server's refusal of the token becomes "That
/// invite link is not valid any more" with the hint to ask for a new one; every other failure
/// of the key link (no answer, a certificate that is not trusted, an answer that is no vardune
/// server's) is returned as link_with_key() gives it, since the invite may still be good.
boost::asio::awaitable<Result<LinkResult>> link_with_invite(InviteLink invite, bool accept_invalid_certs);

/// Removes the stored device token (the server URL stays). True when there was one.
Result<bool> unlink();

/// The `logout` command: unlinks and says what happened on standard output.
Status logout();

/// "{guest} (guest of {username})" for a guest, else the username.
std::string account_label(const api::Me& me);

/// The one line the desktop shows for a link result.
struct LinkedMessage {
  bool ok = false;
  std::string text;
};
LinkedMessage linked_message(const Result<LinkResult>& result);

}  // namespace vardune::auth

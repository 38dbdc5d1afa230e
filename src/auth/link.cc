/*
 * Turns invite links and API keys into a linked device, and undoes the link. parse_invite_link
 * only reads text. link_with_invite checks the parsed link and hands it to link_with_key, which
 * tests the server and the key with requests before writing both into the config. unlink and
 * logout remove the token, and account_label and linked_message format the outcome.
 */
#include "auth/link.h"

#include "api/api.h"
#include "base/percent.h"
#include "base/style.h"
#include "base/unicode.h"
#include "config/config.h"
#include "config/server_host.h"
#include "platform/terminal.h"

namespace vardune::auth {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSchemePrefix = "vardune://invite/";
constexpr std::string_view kWebMarker = "/@vardune/invite/";
// link_with_invite compares failure messages with this text to tell a refused key from other
// failures, so these exact words are part of that contract.
constexpr std::string_view kKeyRefused = "The server did not accept that token";

// Strips every leading and trailing slash: "//tok/" gives "tok", and "///" gives an empty token.
std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

void print(const std::string& text) {
  platform::write_std(platform::StdStream::kOut, text);
}

}  // namespace

std::optional<InviteLink> parse_invite_link(std::string_view text) {
  text = unicode::trim(text);
  if (text.starts_with(kSchemePrefix)) {
    const std::string_view rest = text.substr(kSchemePrefix.size());
    const auto question = rest.find('?');
    // Without a '?', the whole rest is the token and the query is empty. The loop below then finds
    // no server piece and the link is refused, without trying the web form.
    const std::string_view token = rest.substr(0, question);
    std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
    for (;;) {
      const auto amp = query.find('&');
      const std::string_view piece = query.substr(0, amp);
      if (piece.starts_with("server=")) {
        return InviteLink{config::normalize_server_url(percent_decode(piece.substr(7))),
                          std::string(trim_slashes(token))};
      }
      if (amp == std::string_view::npos) return std::nullopt;
      query.remove_prefix(amp + 1);
    }
  }
  const auto marker = text.find(kWebMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const std::string_view server = text.substr(0, marker);
  if (const auto scheme = config::url_scheme(server); !scheme || (*scheme != "http" && *scheme != "https")) {
    return std::nullopt;
  }
  return InviteLink{config::normalize_server_url(server),
                    std::string(trim_slashes(text.substr(marker + kWebMarker.size())))};
}

asio::awaitable<Result<LinkResult>> link_with_key(std::string server, std::string key, bool accept_invalid_certs) {
  Result<std::string> url = config::server_url(server);
  if (!url) co_return std::move(url).error();
  Result<api::ApiClient> client = api::ApiClient::create(*url, key, accept_invalid_certs);
  if (!client) co_return std::move(client).error();
  // /info is asked before /whoami, so a server that cannot be reached fails with /info's error
  // before the key is judged.
  Result<api::ServerInfo> info = co_await api::server_info(*client);
  if (!info) co_return std::move(info).error();
  Result<api::Me> me = co_await api::whoami(*client);
  if (!me) {
    // Only the server's own answer refuses the key; a server that stops answering says why.
    if (api::is_refusal(me.error())) co_return Error(std::string(kKeyRefused));
    co_return std::move(me).error();
  }

  Result<config::Config> saved = config::update([&](config::Config& settings) -> Result<bool> {
    settings.server_url = *url;
    settings.device_token = key;
    return true;
  });
  if (!saved) co_return std::move(saved).error();
  co_return LinkResult{std::move(*info), std::move(*me)};
}

asio::awaitable<Result<LinkResult>> link_with_invite(InviteLink invite, bool accept_invalid_certs) {
  if (invite.token.empty()) co_return Error("That invite link carries no token");
  // The link's server is checked here, before link_with_key sends anything.
  if (auto host = config::server_host(invite.server); !host) co_return std::move(host).error();
  Result<LinkResult> linked = co_await link_with_key(std::move(invite.server), std::move(invite.token), accept_invalid_certs);
  // A server that does not answer, or whose certificate is not trusted, says so as it does for a
  // key: the invite may be good, and the user can do something about it.
  if (!linked && linked.error().message() == kKeyRefused) {
    co_return Error("That invite link is not valid any more").with_hint("Ask for a new invite link");
  }
  co_return linked;
}

Result<bool> unlink() {
  bool removed = false;
  Result<config::Config> saved = config::update([&](config::Config& settings) -> Result<bool> {
    // removed is captured so the caller learns whether a token was there; the server URL is left
    // as it is.
    removed = settings.device_token.has_value();
    settings.device_token.reset();
    return removed;
  });
  if (!saved) return std::move(saved).error();
  return removed;
}

Status logout() {
  Result<bool> removed = unlink();
  if (!removed) return std::move(removed).error();
  if (!*removed) {
    print("This device is not linked.\n");
    return {};
  }
  print(style::mark_ok() + " Token removed from this device\n");
  print(style::dim("  Revoke it on the server too, on the Devices settings page.") + "\n");
  return {};
}

std::string account_label(const api::Me& me) {
  // For a guest, the guest name leads and the account follows, as in "g (guest of u)".
  if (me.guest) return *me.guest + " (guest of " + me.username + ")";
  return me.username;
}

LinkedMessage linked_message(const Result<LinkResult>& result) {
  // A failure becomes its error's to_string() text, with ok false.
  if (!result) return {false, result.error().to_string()};
  return {true, "Linked to " + result->info.name + " as " + account_label(result->me)};
}

}  // namespace vardune::auth

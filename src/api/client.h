// ApiClient: the client of the relay server's HTTP JSON API under "{server}/@vardune/api". One
// value per command or background job; it holds the server's base URL, the optional device
// token (or API key) and the certificate switch, and sends each request on the blocking pool so
// that a slow server never holds a runtime worker. No User-Agent, no default headers, no
// retries, no redirects followed (a redirect is the answer); every request is bounded in time
// (ApiTimeouts), so a server that accepts and never answers is reported instead of waited on
// for ever.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vardune::api {

/// One answer: the status and, unless reading it failed, the whole body.
struct Response {
  unsigned status = 0;
  std::string body;
  /// Set when the status arrived but the body could not be read to its end.
  std::optional<Error> body_error;
};

enum class Method { kGet, kPost };

/// How long one request may take. Connecting (TCP and TLS) has the bound of a relay
/// connection; the whole exchange, answer included, has its own. An expiry fails the request
/// with "error sending request for url ({url})" (or the body's read error once the status has
/// arrived), the time-out being the cause.
struct ApiTimeouts {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::milliseconds total{std::chrono::seconds(60)};
};

class ApiClient {
 public:
  /// `server` is a normalised server URL; every trailing "/" is dropped and nothing else
  /// changed. Fails with "builder error" when the URL cannot be a request URL or the token is
  /// not a valid header value (a control character, say): the token is then never sent.
  static Result<ApiClient> create(std::string_view server, std::optional<std::string> token,
                                  bool accept_invalid_certs, ApiTimeouts timeouts = {});

  const std::string& base() const { return base_; }
  const std::optional<std::string>& token() const { return token_; }

  /// "{base}/@vardune/api{path}"; `path` begins with "/".
  std::string url(std::string_view path) const;

  /// Sends one request and waits for the whole answer. `authorized` adds "Authorization:
  /// Bearer {token}" (the caller checks that there is a token); a body goes as JSON. A request
  /// that cannot be sent fails with "error sending request for url ({url})" and the transport's
  /// reason, or with a refused certificate's words (see api::perform). Cancelling the wait
  /// abandons the transfer.
  boost::asio::awaitable<Result<Response>> send(Method method, std::string path, bool authorized,
                                                std::optional<std::string> json_body = std::nullopt) const;

 private:
  ApiClient(std::string base, std::optional<std::string> token, bool accept_invalid_certs, ApiTimeouts timeouts)
      : base_(std::move(base)),
        token_(std::move(token)),
        accept_invalid_certs_(accept_invalid_certs),
        timeouts_(timeouts) {}

  std::string base_;
  std::optional<std::string> token_;
  bool accept_invalid_certs_ = false;
  ApiTimeouts timeouts_;
};

/// The status as its number, a blank and its standard reason phrase ("404 Not Found"), or
/// "{n} <unknown status code>".
std::string status_text(unsigned status);

}  // namespace vardune::api

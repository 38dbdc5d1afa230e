// The HTTP client of the release service: GET only, with the user agent "vardune/{version}",
// 60 s for a whole request (the body included), at most 10 redirects, and the normal
// certificate checks always (the accept-invalid-certs setting is for relays, never for
// downloads). When the forge's address is https, a redirect may only lead to https.
//
// Transfers run on the blocking pool, so a slow forge never holds a runtime worker; cancelling
// the wait abandons the transfer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/curl_transfer.h"
#include "base/result.h"

namespace vardune::update {

/// The forge's address without a trailing "/": the environment variable VARDUNE_RELEASE_URL
/// when it is set and not empty, else the address this program was built with.
std::string forge_address();

/// Whether a redirect may lead to plain http: only when the address it starts from is not
/// https (a forge on https must never be able to hand a download to an unencrypted server).
bool redirects_may_use_http(std::string_view start_url);

/// One answer: the status and the whole body (empty when the body went to a BodySink).
struct HttpAnswer {
  unsigned status = 0;
  std::string body;
  /// The body's length as the answer announced it beforehand (Content-Length); nothing when it
  /// was not announced (a chunked body, or one that ends when the server closes).
  std::optional<std::uint64_t> announced_length;
  /// How many bytes of body arrived.
  std::uint64_t received = 0;
};

/// Takes a body piece by piece as it arrives, so that a large one is never held in memory. An
/// error ends the transfer, and the request fails with that error as it is.
using BodySink = api::BodySink;

class HttpClient {
 public:
  /// Fetches `url`. A request that gets no answer fails with "error sending request for url
  /// ({url})"; one whose body breaks off, or grows past `max_body` bytes, with "error reading a
  /// body from connection for url ({url})"; both with the reason as cause. Any status is an
  /// answer: the caller decides what it means.
  boost::asio::awaitable<Result<HttpAnswer>> get(std::string url, std::size_t max_body) const;
  /// As above, but the body goes to `sink` (on the thread of the transfer), whatever the status.
  boost::asio::awaitable<Result<HttpAnswer>> get(std::string url, std::size_t max_body, BodySink sink) const;

 private:
  friend Result<HttpClient> http_client();
  HttpClient() = default;
};

/// The client; fails with "builder error" when no HTTP transfer can be set up at all.
Result<HttpClient> http_client();

/// An error for a status from 400 to 599, naming it: "HTTP status client error (404 Not
/// Found) for url ({url})", or "server error" for 500 to 599. Nothing for other statuses.
std::optional<Error> status_error(unsigned status, std::string_view url);

}  // namespace vardune::update

// One HTTP exchange through libcurl, made the one way that both of this program's HTTP clients
// (the server's API and the release service) make it: on the blocking pool, so that a slow
// server never holds a runtime worker; given up as soon as the waiting coroutine goes away;
// bounded in time; only http and https, whatever an address or a redirect names; and failed
// with the same sentences. What the clients do differently is a field of CurlRequest.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vardune::api {

/// Takes a body piece by piece as it arrives (on the thread of the transfer). An error ends the
/// transfer, and becomes the answer's body error as it is.
using BodySink = std::function<Status(std::string_view piece)>;

struct CurlRequest {
  std::string url;
  /// Extra header lines ("Name: value"); "Name:" removes one that libcurl would send itself.
  std::vector<std::string> headers;
  /// Sent with POST; without it the request is a GET.
  std::optional<std::string> post_body;
  std::optional<std::string> user_agent;
  /// Redirects followed before giving up. With 0 a redirect is the answer itself, status and
  /// all; with more, a 3xx is never a final answer.
  long max_redirects = 0;
  /// Whether a redirect may lead to plain http (else only to https).
  bool redirects_may_use_http = false;
  bool accept_invalid_certs = false;
  /// Connecting (TCP, and TLS for https) must be done within `connect`, the whole exchange,
  /// body included, within `total`.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(60)};
  /// The largest body taken; nothing: any size.
  std::optional<std::size_t> max_body;
  /// Where the body goes; empty: into the answer's `body`.
  BodySink sink;
  /// The next step shown under the failure when an https server answered in plain text (the
  /// user may have meant http); empty: none.
  std::string plain_answer_hint;
};

/// The final answer: its status, and its body unless reading it failed.
struct CurlAnswer {
  unsigned status = 0;
  /// Empty when a sink took the body, or when reading it failed.
  std::string body;
  /// The body's length as the answer announced it beforehand (Content-Length); nothing when it
  /// was not announced (a chunked body, or one that ends when the server closes).
  std::optional<std::uint64_t> announced_length;
  /// How many bytes of body arrived.
  std::uint64_t received = 0;
  /// Set when the status arrived but the body could not be read to its end: "error reading a
  /// body from connection for url ({url})" with the reason (a body past max_body: "the body is
  /// larger than {n} bytes"), or the sink's own error.
  std::optional<Error> body_error;
};

/// Sets libcurl up for the whole process, once; "builder error" with the reason when it cannot
/// be, and then no transfer can be made.
Status curl_ready();

/// Makes the exchange. Without a final answer (none at all, or a redirect that could not be
/// followed) it fails with "error sending request for url ({url})" and the reason: libcurl's,
/// or "could not connect within {t}" / "no complete answer within {t}" when a bound ran out;
/// except that a refused certificate fails in the words of platform::certificate_refused(), and
/// an SSL_CERT_FILE that cannot be read in those of platform::named_certificates(), as the
/// relay connection does. Cancelling the wait abandons the transfer within about a second.
boost::asio::awaitable<Result<CurlAnswer>> perform(CurlRequest request);

}  // namespace vardune::api

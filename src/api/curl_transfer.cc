#include "api/curl_transfer.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "api/curl_tls.h"
#include "base/task.h"

namespace vardune::api {

namespace asio = boost::asio;

namespace {

/// What a transfer on the blocking pool shares with the waiting coroutine.
struct Transfer {
  std::atomic<bool> abandoned{false};
};

struct Sink {
  std::string* body;
  std::optional<std::size_t> max;
  const BodySink* to;  // the caller's, or null: into `body`
  std::size_t received = 0;
  bool overflowed = false;
  std::optional<Error> failed;
};

std::size_t take_body(char* data, std::size_t size, std::size_t count, void* out) {
  auto* sink = static_cast<Sink*>(out);
  const std::size_t n = size * count;
  // Returning less than n ends the transfer with a write error.
  if (sink->max && n > *sink->max - sink->received) {
    sink->overflowed = true;
    return 0;
  }
  sink->received += n;
  if (!*sink->to) {
    sink->body->append(data, n);
  } else if (Status taken = (*sink->to)(std::string_view(data, n)); !taken) {
    sink->failed = std::move(taken).error();
    return 0;
  }
  return n;
}

int check_abandoned(void* transfer, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(transfer)->abandoned.load() ? 1 : 0;
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

/// Which bound ended the transfer: the connection's (TCP, and TLS for https) or the whole
/// exchange's.
Error timed_out(CURL* h, const CurlRequest& request) {
  curl_off_t connected_at = 0;
  const CURLINFO connected = request.url.starts_with("https:") ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T;
  curl_easy_getinfo(h, connected, &connected_at);
  if (connected_at == 0) return Error("could not connect within " + duration_text(request.connect_timeout));
  return Error("no complete answer within " + duration_text(request.total_timeout));
}

/// The host of the address that the transfer reached last (a redirect's, when one was
/// followed), an IPv6 address without its brackets.
std::string host_of(CURL* h, const std::string& requested) {
  const char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  char* host = nullptr;
  if (!url || curl_url_set(url.get(), CURLUPART_URL, effective ? effective : requested.c_str(), 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return requested;
  }
  std::string text(host);
  curl_free(host);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  return text;
}

Result<CurlAnswer> transfer(const CurlRequest& request, Transfer& transfer) {
  const std::string where = " for url (" + request.url + ")";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Error("error sending request" + where, Error("could not start an HTTP transfer"));

  curl_slist* raw_headers = nullptr;
  for (const std::string& header : request.headers) raw_headers = curl_slist_append(raw_headers, header.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, &curl_slist_free_all);

  char message[CURL_ERROR_SIZE] = {};
  CurlAnswer answer;
  Sink sink{&answer.body, request.max_body, &request.sink};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent->c_str());
  if (request.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, request.redirects_may_use_http ? "http,https" : "https");
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  // A body announced as larger than the limit is refused before any of it is read.
  if (request.max_body) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_body));
  if (request.post_body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post_body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.post_body->c_str());
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &take_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &check_abandoned);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  if (Status checks = configure_tls(h, request.accept_invalid_certs); !checks) return std::move(checks).error();

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  answer.status = static_cast<unsigned>(status);
  answer.received = sink.received;
  if (rc == CURLE_OK) {
    curl_off_t announced = -1;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced >= 0) {
      answer.announced_length = static_cast<std::uint64_t>(announced);
    }
    return answer;
  }

  long verify_result = X509_V_OK;
  curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify_result);
  if (auto refused = refused_certificate(rc, verify_result, message, host_of(h, request.url))) return std::move(*refused);
  Error reason(message[0] != '\0' ? std::string(message) : std::string(curl_easy_strerror(rc)));
  if (rc == CURLE_OPERATION_TIMEDOUT) reason = timed_out(h, request);
  const bool too_large = sink.overflowed || rc == CURLE_FILESIZE_EXCEEDED;
  // A redirect that is followed is never the answer: when following it failed, there is none.
  const bool final_answer = status != 0 && !(request.max_redirects > 0 && status >= 300 && status < 400);
  if (!final_answer && !sink.failed && !too_large) {
    // OpenSSL's reason when the first bytes back are no TLS record: mostly a server that speaks
    // plain http answering the TLS greeting with an error page.
    const bool plain_answer =
        rc == CURLE_SSL_CONNECT_ERROR && reason.to_string().find("wrong version number") != std::string::npos;
    Error failed("error sending request" + where, std::move(reason));
    if (plain_answer && !request.plain_answer_hint.empty()) return std::move(failed).with_hint(request.plain_answer_hint);
    return failed;
  }
  answer.body.clear();
  if (sink.failed) {
    answer.body_error = std::move(*sink.failed);
  } else if (too_large) {
    answer.body_error = Error("error reading a body from connection" + where,
                              Error("the body is larger than " + std::to_string(*request.max_body) + " bytes"));
  } else {
    answer.body_error = Error("error reading a body from connection" + where, std::move(reason));
  }
  return answer;
}

/// Marks the transfer abandoned when the waiting coroutine goes away, however it leaves.
struct AbandonOnExit {
  std::shared_ptr<Transfer> transfer;
  ~AbandonOnExit() { transfer->abandoned = true; }
};

}  // namespace

Status curl_ready() {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return Error("builder error", Error(curl_easy_strerror(init)));
  return {};
}

asio::awaitable<Result<CurlAnswer>> perform(CurlRequest request) {
  if (Status ready = curl_ready(); !ready) co_return std::move(ready).error();
  // The transfer comes back through the blocking pool's gate, so an answer that arrives after
  // the caller's runtime has gone is dropped there. A caller that leaves early (a lost race, an
  // abort, its runtime ending) makes the transfer give up instead of running on.
  auto shared = std::make_shared<Transfer>();
  AbandonOnExit abandon{shared};
  // Named first: a capturing closure in the co_await's expression is destroyed twice (docs/coroutines.md).
  auto work = [request = std::move(request), shared] { return transfer(request, *shared); };
  auto give_up = [shared] { shared->abandoned = true; };
  co_return co_await run_blocking_abandonable(std::move(work), std::move(give_up));
}

}  // namespace vardune::api

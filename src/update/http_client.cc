#include "update/http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "api/client.h"
#include "api/curl_tls.h"
#include "base/task.h"
#include "update/update.h"

#ifndef VARDUNE_RELEASE_FORGE
#error "VARDUNE_RELEASE_FORGE (the https address of the release forge) is a build setting"
#endif

namespace vardune::update {

namespace asio = boost::asio;

namespace {

constexpr long kTotalSeconds = 60;
constexpr long kMaxRedirects = 10;

/// What a transfer on the blocking pool shares with the waiting coroutine.
struct Transfer {
  std::atomic<bool> abandoned{false};
};

struct Sink {
  std::string* body;
  std::size_t max;
  const BodySink* to;  // the caller's, or null: into `body`
  std::size_t received = 0;
  bool overflowed = false;
  std::optional<Error> failed;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  auto* sink = static_cast<Sink*>(out);
  const std::size_t n = size * count;
  // Returning less than n ends the transfer with a write error.
  if (n > sink->max - sink->received) {
    sink->overflowed = true;
    return 0;
  }
  sink->received += n;
  if (!sink->to) {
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

Result<HttpAnswer> perform(const std::string& url, std::size_t max_body, const BodySink* to, Transfer& transfer) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  const std::string where = " for url (" + url + ")";
  if (!curl) return Error("error sending request" + where, Error("could not start an HTTP transfer"));

  const std::string user_agent = "vardune/" + std::string(kRunningVersion);
  char message[CURL_ERROR_SIZE] = {};
  HttpAnswer answer;
  Sink sink{&answer.body, max_body, to};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kTotalSeconds);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, redirects_may_use_http(url) ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &check_abandoned);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  // The normal checks: the accept_invalid_certs setting is for the relay server, not releases.
  api::configure_tls(h, false);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK) {
    answer.status = static_cast<unsigned>(status);
    answer.received = sink.received;
    curl_off_t announced = -1;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced >= 0) {
      answer.announced_length = static_cast<std::uint64_t>(announced);
    }
    return answer;
  }
  if (sink.failed) return std::move(*sink.failed);
  if (sink.overflowed || rc == CURLE_FILESIZE_EXCEEDED) {
    return Error("error reading a body from connection" + where,
                 Error("the body is larger than " + std::to_string(max_body) + " bytes"));
  }
  Error reason(message[0] != '\0' ? std::string(message) : std::string(curl_easy_strerror(rc)));
  // Without a final answer (none at all, or a redirect that could not be followed) the request
  // failed; with one, its body broke off.
  if (status == 0 || (status >= 300 && status < 400)) return Error("error sending request" + where, std::move(reason));
  return Error("error reading a body from connection" + where, std::move(reason));
}

/// Marks the transfer abandoned when the waiting coroutine goes away, however it leaves.
struct AbandonOnExit {
  std::shared_ptr<Transfer> transfer;
  ~AbandonOnExit() { transfer->abandoned = true; }
};

/// Runs `perform` on the blocking pool like run_blocking (whose gate keeps the result away from
/// a runtime that has gone meanwhile), and abandons the transfer as soon as the waiting task is
/// cancelled: libcurl notices within a second, so an aborted check never holds its caller for
/// the rest of a minute.
asio::awaitable<Result<HttpAnswer>> perform_abandonable(std::string url, std::size_t max_body, BodySink to,
                                                        std::shared_ptr<Transfer> transfer) {
  // Named first: a capturing closure in the co_await's expression is destroyed twice (docs/coroutines.md).
  auto work = [url = std::move(url), max_body, to = std::move(to), transfer] {
    return perform(url, max_body, to ? &to : nullptr, *transfer);
  };
  auto give_up = [transfer] { transfer->abandoned = true; };
  co_return co_await run_blocking_abandonable(std::move(work), std::move(give_up));
}

}  // namespace

std::string forge_address() {
  const char* configured = std::getenv("VARDUNE_RELEASE_URL");
  std::string forge = configured && *configured ? configured : VARDUNE_RELEASE_FORGE;
  while (!forge.empty() && forge.back() == '/') forge.pop_back();
  return forge;
}

bool redirects_may_use_http(std::string_view start_url) {
  constexpr std::string_view kHttps = "https://";
  if (start_url.size() < kHttps.size()) return true;
  for (std::size_t i = 0; i < kHttps.size(); ++i) {
    const char c = start_url[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kHttps[i]) return true;
  }
  return false;
}

Result<HttpClient> http_client() {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return Error("builder error", Error(curl_easy_strerror(init)));
  return HttpClient();
}

asio::awaitable<Result<HttpAnswer>> HttpClient::get(std::string url, std::size_t max_body) const {
  co_return co_await get(std::move(url), max_body, nullptr);
}

asio::awaitable<Result<HttpAnswer>> HttpClient::get(std::string url, std::size_t max_body, BodySink sink) const {
  auto transfer = std::make_shared<Transfer>();
  AbandonOnExit abandon{transfer};
  co_return co_await perform_abandonable(std::move(url), max_body, std::move(sink), transfer);
}

std::optional<Error> status_error(unsigned status, std::string_view url) {
  if (status < 400 || status > 599) return std::nullopt;
  const char* kind = status < 500 ? "client error" : "server error";
  return Error("HTTP status " + std::string(kind) + " (" + api::status_text(status) + ") for url (" +
               std::string(url) + ")");
}

}  // namespace vardune::update

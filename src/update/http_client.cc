#include "update/http_client.h"

#include <cstdlib>
#include <optional>

#include "api/client.h"
#include "api/curl_transfer.h"
#include "update/update.h"

#ifndef VARDUNE_RELEASE_FORGE
#error "VARDUNE_RELEASE_FORGE (the https address of the release forge) is a build setting"
#endif

namespace vardune::update {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kTotal{60};
constexpr long kMaxRedirects = 10;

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
  if (Status ready = api::curl_ready(); !ready) return std::move(ready).error();
  return HttpClient();
}

asio::awaitable<Result<HttpAnswer>> HttpClient::get(std::string url, std::size_t max_body) const {
  co_return co_await get(std::move(url), max_body, nullptr);
}

asio::awaitable<Result<HttpAnswer>> HttpClient::get(std::string url, std::size_t max_body, BodySink sink) const {
  api::CurlRequest request;
  request.url = std::move(url);
  request.user_agent = "vardune/" + std::string(kRunningVersion);
  // Releases are served from wherever the forge sends the download; a forge on https never
  // sends it to plain http.
  request.max_redirects = kMaxRedirects;
  request.redirects_may_use_http = redirects_may_use_http(request.url);
  // The normal checks: the accept_invalid_certs setting is for the relay server, not releases.
  request.accept_invalid_certs = false;
  // One bound for the whole request, connecting included.
  request.connect_timeout = kTotal;
  request.total_timeout = kTotal;
  request.max_body = max_body;
  // No plain-http hint: the forge's address is built in (or set for a test), never typed by the
  // user, and downloads are never offered plain http instead.
  request.sink = std::move(sink);

  Result<api::CurlAnswer> answer = co_await api::perform(std::move(request));
  if (!answer) co_return std::move(answer).error();
  if (answer->body_error) co_return std::move(*answer->body_error);
  co_return HttpAnswer{answer->status, std::move(answer->body), answer->announced_length, answer->received};
}

std::optional<Error> status_error(unsigned status, std::string_view url) {
  if (status < 400 || status > 599) return std::nullopt;
  const char* kind = status < 500 ? "client error" : "server error";
  return Error("HTTP status " + std::string(kind) + " (" + api::status_text(status) + ") for url (" +
               std::string(url) + ")");
}

}  // namespace vardune::update

#include "api/client.h"

#include <curl/curl.h>

#include <memory>

#include "api/curl_transfer.h"
#include "base/plain_http_hint.h"

namespace vardune::api {

namespace asio = boost::asio;

namespace {

bool has_control_character(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

}  // namespace

Result<ApiClient> ApiClient::create(std::string_view server, std::optional<std::string> token,
                                    bool accept_invalid_certs, ApiTimeouts timeouts) {
  if (Status ready = curl_ready(); !ready) return std::move(ready).error();
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  std::string base(server);

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return Error("builder error", Error("could not parse URLs"));
  const CURLUcode url_rc = curl_url_set(parsed.get(), CURLUPART_URL, (base + "/@vardune/api/info").c_str(), 0);
  if (url_rc != CURLUE_OK) return Error("builder error", Error(curl_url_strerror(url_rc)));
  // A control character would end the header early and let the rest pass as headers of its own.
  if (token && has_control_character(*token)) {
    return Error("builder error", Error("the token holds a control character, so it cannot be sent in a header"));
  }
  return ApiClient(std::move(base), std::move(token), accept_invalid_certs, timeouts);
}

std::string ApiClient::url(std::string_view path) const { return base_ + "/@vardune/api" + std::string(path); }

asio::awaitable<Result<Response>> ApiClient::send(Method method, std::string path, bool authorized,
                                                  std::optional<std::string> json_body) const {
  CurlRequest request;
  request.url = url(path);
  // curl's own "Accept: */*" goes; nothing but what the request needs is sent.
  request.headers.push_back("Accept:");
  if (authorized && token_) request.headers.push_back("Authorization: Bearer " + *token_);
  if (json_body) {
    request.headers.push_back("Content-Type: application/json");
    request.headers.push_back("Expect:");
  }
  if (method == Method::kPost) request.post_body = json_body ? std::move(*json_body) : std::string();
  // Redirects are not followed: the API lives at the one address the user gave, requests may
  // carry the device's token, and a login's POST must not turn into a GET somewhere else. A
  // redirect is the answer, and callers name its status ("301 Moved Permanently").
  request.max_redirects = 0;
  request.accept_invalid_certs = accept_invalid_certs_;
  // A server typed without a scheme is taken as https: one that speaks plain http is told.
  request.plain_answer_hint = plain_http_hint(base_);
  request.connect_timeout = timeouts_.connect;
  request.total_timeout = timeouts_.total;

  Result<CurlAnswer> answer = co_await perform(std::move(request));
  if (!answer) co_return std::move(answer).error();
  co_return Response{answer->status, std::move(answer->body), std::move(answer->body_error)};
}

std::string status_text(unsigned status) {
  static constexpr struct {
    unsigned code;
    const char* phrase;
  } kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& p : kPhrases) {
    if (p.code == status) return std::to_string(status) + " " + p.phrase;
  }
  return std::to_string(status) + " <unknown status code>";
}

}  // namespace vardune::api

#include "api/client.h"

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "api/curl_tls.h"
#include "base/plain_http_hint.h"
#include "base/task.h"

namespace vardune::api {

namespace asio = boost::asio;

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool has_control_character(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

/// What a transfer on the blocking pool shares with the waiting coroutine.
struct Transfer {
  std::atomic<bool> abandoned{false};
};

struct Request {
  Method method = Method::kGet;
  std::string server;
  std::string url;
  std::optional<std::string> authorization;
  std::optional<std::string> body;
  bool accept_invalid_certs = false;
  ApiTimeouts timeouts;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

int check_abandoned(void* transfer, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(transfer)->abandoned.load() ? 1 : 0;
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

/// Which bound ended the transfer: the connection's (TCP, and TLS for https) or the whole
/// request's.
Error timed_out(CURL* h, const Request& request) {
  curl_off_t connected_at = 0;
  const CURLINFO connected = request.url.starts_with("https:") ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T;
  curl_easy_getinfo(h, connected, &connected_at);
  if (connected_at == 0) return Error("could not connect within " + duration_text(request.timeouts.connect));
  return Error("no complete answer within " + duration_text(request.timeouts.total));
}

Result<Response> perform(const Request& request, Transfer& transfer) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  const std::string where = " for url (" + request.url + ")";
  if (!curl) return Error("builder error", Error("could not start an HTTP transfer"));

  // curl's own "Accept: */*" goes; nothing but what the request needs is sent.
  curl_slist* raw_headers = curl_slist_append(nullptr, "Accept:");
  if (request.authorization) raw_headers = curl_slist_append(raw_headers, ("Authorization: " + *request.authorization).c_str());
  if (request.body) {
    raw_headers = curl_slist_append(raw_headers, "Content-Type: application/json");
    raw_headers = curl_slist_append(raw_headers, "Expect:");
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, &curl_slist_free_all);

  char message[CURL_ERROR_SIZE] = {};
  Response response;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &check_abandoned);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeouts.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeouts.total.count()));
  if (request.method == Method::kPost) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    static const std::string kNoBody;
    const std::string& body = request.body ? *request.body : kNoBody;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  }
  configure_tls(h, request.accept_invalid_certs);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK) {
    response.status = static_cast<unsigned>(status);
    return response;
  }
  Error reason(message[0] != '\0' ? std::string(message) : std::string(curl_easy_strerror(rc)));
  if (rc == CURLE_OPERATION_TIMEDOUT) reason = timed_out(h, request);
  if (status == 0) {
    // OpenSSL's reason when the first bytes back are no TLS record: mostly a server that speaks
    // plain http answering the TLS greeting with an error page.
    const bool plain_answer =
        rc == CURLE_SSL_CONNECT_ERROR && reason.to_string().find("wrong version number") != std::string::npos;
    Error failed("error sending request" + where, std::move(reason));
    if (plain_answer) return std::move(failed).with_hint(plain_http_hint(request.server));
    return failed;
  }
  // The status line came, the body broke off.
  response.status = static_cast<unsigned>(status);
  response.body.clear();
  response.body_error = Error("error reading a body from connection" + where, std::move(reason));
  return response;
}

/// Marks the transfer abandoned when the waiting coroutine goes away, however it leaves.
struct AbandonOnExit {
  std::shared_ptr<Transfer> transfer;
  ~AbandonOnExit() { transfer->abandoned = true; }
};

}  // namespace

Result<ApiClient> ApiClient::create(std::string_view server, std::optional<std::string> token,
                                    bool accept_invalid_certs, ApiTimeouts timeouts) {
  global_init();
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
  Request request;
  request.method = method;
  request.server = base_;
  request.url = url(path);
  if (authorized && token_) request.authorization = "Bearer " + *token_;
  request.body = std::move(json_body);
  request.accept_invalid_certs = accept_invalid_certs_;
  request.timeouts = timeouts_;

  // The transfer runs on the blocking pool and comes back through its gate, so an answer that
  // arrives after the caller's runtime has gone is dropped there. A caller that leaves early (a
  // lost race, an abort, its runtime ending) makes the transfer give up instead of running on.
  auto transfer = std::make_shared<Transfer>();
  AbandonOnExit abandon{transfer};
  // Named first: a capturing closure in the co_await's expression is destroyed twice (docs/coroutines.md).
  auto work = [request = std::move(request), transfer] { return perform(request, *transfer); };
  auto give_up = [transfer] { transfer->abandoned = true; };
  co_return co_await run_blocking_abandonable(std::move(work), std::move(give_up));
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

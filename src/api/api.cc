/*
 * Carries out the server's API calls on top of ApiClient::send. It then maps the status and body
 * of each answer to a record or to an error message. Reads (get) need a token and accept only
 * status 200. The login POSTs accept any 2xx status, and server_info sends no token. Every path
 * ends in decode_body, which reports a body read error first and a decoding error second.
 * is_refusal recognises get's own error messages by their exact text, so those messages and
 * kUnexpected must stay in step.
 */
#include "api/api.h"

#include <nlohmann/json.hpp>

namespace vardune::api {

namespace asio = boost::asio;

namespace {

/// A body that is not the record: the decoding error named after the request URL.
template <class T>
Result<T> decode_body(const ApiClient& client, const std::string& path, Response response) {
  // A body that was cut short is reported as such, before any attempt to decode it.
  if (response.body_error) return std::move(*response.body_error);
  Result<T> record = decode<T>(response.body);
  if (!record) return Error("error decoding response body for url (" + client.url(path) + ")", std::move(record).error());
  return record;
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

constexpr std::string_view kUnexpected = "Unexpected response from server: ";

/// {"key": value} with `value` as a JSON string; text that is not UTF-8 is sent with U+FFFD.
std::string one_key_body(const char* key, const std::string& value) {
  nlohmann::json body;
  body[key] = value;
  // The replace handler swaps invalid UTF-8 for U+FFFD rather than throwing. ensure_ascii is
  // false, so other non-ASCII text goes out as it is.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class T>
asio::awaitable<Result<T>> post(const ApiClient& client, std::string path, std::string body, const char* failure) {
  Result<Response> response = co_await client.send(Method::kPost, path, false, std::move(body));
  if (!response) co_return std::move(response).error();
  // Any 2xx status counts here, while get() wants exactly 200.
  if (!is_success(response->status)) co_return Error(std::string(failure) + " (" + status_text(response->status) + ")");
  co_return decode_body<T>(client, path, std::move(*response));
}

}  // namespace

asio::awaitable<Result<ServerInfo>> server_info(const ApiClient& client) {
  const std::string path = "/info";
  Result<Response> response = co_await client.send(Method::kGet, path, false);
  if (!response) co_return std::move(response).error();
  if (!is_success(response->status)) {
    co_return Error("Server did not answer like a vardune server (" + status_text(response->status) + ")");
  }
  co_return decode_body<ServerInfo>(client, path, std::move(*response));
}

template <class T>
asio::awaitable<Result<T>> get(const ApiClient& client, std::string path) {
  // Checked before any request is built, so a missing token never reaches the network.
  if (!client.token()) co_return Error("Not authenticated");
  Result<Response> response = co_await client.send(Method::kGet, path, true);
  if (!response) co_return std::move(response).error();
  if (response->status == 401) co_return Error(std::string(kNotLinkedAnyMore));
  if (response->status != 200) co_return Error(std::string(kUnexpected) + std::to_string(response->status));
  co_return decode_body<T>(client, path, std::move(*response));
}

// These instantiations let get() stay defined in this file while callers use it for these three
// records.
template asio::awaitable<Result<Me>> get<Me>(const ApiClient&, std::string);
template asio::awaitable<Result<Tunnels>> get<Tunnels>(const ApiClient&, std::string);
template asio::awaitable<Result<Persistent>> get<Persistent>(const ApiClient&, std::string);

// Relies on get()'s exact messages. For example, "Unexpected response from server: 404" is a
// refusal, because it has three digits starting with '4'. A 503 status or "Not authenticated" is
// not a refusal, and a 401 shows up as kNotLinkedAnyMore.
bool is_refusal(const Error& error) {
  const std::string& sentence = error.message();
  if (sentence == kNotLinkedAnyMore) return true;
  return sentence.size() == kUnexpected.size() + 3 && sentence.starts_with(kUnexpected) &&
         sentence[kUnexpected.size()] == '4';
}

// These functions are not coroutines themselves: each one returns get's awaitable. That
// coroutine's frame keeps its own copy of the path string.
asio::awaitable<Result<Me>> whoami(const ApiClient& client) { return get<Me>(client, "/whoami"); }
asio::awaitable<Result<Tunnels>> tunnels(const ApiClient& client) { return get<Tunnels>(client, "/tunnels"); }
asio::awaitable<Result<Persistent>> persistent(const ApiClient& client) {
  return get<Persistent>(client, "/persistent");
}

asio::awaitable<Result<DeviceRequest>> device_create(const ApiClient& client, std::string client_name) {
  // The JSON body is built here, before the request coroutine starts.
  return post<DeviceRequest>(client, "/auth/device/create", one_key_body("client", client_name),
                             "Could not start the login");
}

asio::awaitable<Result<DevicePoll>> device_poll(const ApiClient& client, std::string poll_token) {
  return post<DevicePoll>(client, "/auth/device/poll", one_key_body("pollToken", poll_token),
                          "Could not check the login");
}

}  // namespace vardune::api

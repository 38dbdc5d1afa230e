// The operations of the server's HTTP API, each one request with no retry and no cache.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "api/client.h"
#include "api/records.h"
#include "base/result.h"

namespace vardune::api {

/// GET /info without the token. A status outside 2xx fails with "Server did not answer like a
/// vardune server ({status text})".
boost::asio::awaitable<Result<ServerInfo>> server_info(const ApiClient& client);

/// The authorised read of one record. No token: "Not authenticated" and nothing is sent. 401:
/// "This device is not linked any more. Run `vardune login`". Any status but 200: "Unexpected
/// response from server: {code}". A body that is not the record: "error decoding response body
/// for url ({url})" with the reader's message as cause.
template <class T>
boost::asio::awaitable<Result<T>> get(const ApiClient& client, std::string path);

boost::asio::awaitable<Result<Me>> whoami(const ApiClient& client);
boost::asio::awaitable<Result<Tunnels>> tunnels(const ApiClient& client);
/// The saved tunnels, from "/persistent".
boost::asio::awaitable<Result<Persistent>> persistent(const ApiClient& client);

/// POST /auth/device/create with {"client": name}. Outside 2xx: "Could not start the login
/// ({status text})".
boost::asio::awaitable<Result<DeviceRequest>> device_create(const ApiClient& client, std::string client_name);

/// POST /auth/device/poll with {"pollToken": token}. Outside 2xx: "Could not check the login
/// ({status text})".
boost::asio::awaitable<Result<DevicePoll>> device_poll(const ApiClient& client, std::string poll_token);

/// The messages callers test for.
inline constexpr std::string_view kNotLinkedAnyMore = "This device is not linked any more. Run `vardune login`";

/// True for an error of get() that is the server's answer refusing the request (a status from
/// 400 to 499: the token is not, or no longer, good); false when the server could not be
/// reached, failed (5xx) or answered with something that is not the record.
bool is_refusal(const Error& error);

}  // namespace vardune::api

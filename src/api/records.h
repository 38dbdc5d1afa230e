// The records of the relay server's HTTP API, read strictly: object or array form (every field
// present in the array form, optional ones as null), unknown keys skipped, duplicate keys,
// missing required keys and values of the wrong type refused, nothing but white space after the
// value. The errors are the reader's messages ("missing field `now` at line 1 column 14").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vardune::api {

/// The answer to /info.
struct ServerInfo {
  std::string name;
  std::string version;
  /// The domain under which tunnels are created.
  std::string baseDomain;
  bool operator==(const ServerInfo&) const = default;
};

/// The answer to /whoami. `guest` is present when the device belongs to a guest of the account
/// `username`.
struct Me {
  std::string username;
  std::optional<std::string> guest;
  bool operator==(const Me&) const = default;
};

/// One tunnel of the account.
struct Listed {
  std::string id;
  std::string target;
  /// Absent for a TCP share.
  std::optional<std::string> url;
  bool online = false;
  /// Server milliseconds until which an offline tunnel is held.
  std::optional<std::uint64_t> graceUntil;
  std::uint64_t joiners = 0;
  bool persistent = false;
  std::vector<std::string> customUrls;
  bool operator==(const Listed&) const = default;
};

/// The answer to /tunnels; `now` is the server's clock in milliseconds.
struct Tunnels {
  std::vector<Listed> tunnels;
  std::uint64_t now = 0;
  bool operator==(const Tunnels&) const = default;
};

/// One persistent tunnel of the account; `live` when it is running now.
struct Saved {
  std::string name;
  std::string url;
  bool live = false;
  bool operator==(const Saved&) const = default;
};

/// The answer to /persistent.
struct Persistent {
  std::vector<Saved> tunnels;
  bool operator==(const Persistent&) const = default;
};

/// The answer to /auth/device/create.
struct DeviceRequest {
  std::string code;
  std::string pollToken;
  std::string handoffUrl;
  bool operator==(const DeviceRequest&) const = default;
};

/// The answer to /auth/device/poll: "pending", "authorized" (with a token) or anything else for
/// an expired or denied code.
struct DevicePoll {
  std::string status;
  std::optional<std::string> token;
  bool operator==(const DevicePoll&) const = default;
};

/// Reads one record from a whole response body. Specialised for each record above.
template <class T>
Result<T> decode(std::string_view body);

template <> Result<ServerInfo> decode<ServerInfo>(std::string_view body);
template <> Result<Me> decode<Me>(std::string_view body);
template <> Result<Tunnels> decode<Tunnels>(std::string_view body);
template <> Result<Persistent> decode<Persistent>(std::string_view body);
template <> Result<DeviceRequest> decode<DeviceRequest>(std::string_view body);
template <> Result<DevicePoll> decode<DevicePoll>(std::string_view body);

}  // namespace vardune::api

// The strict reader of config.json, on the shared record reader: object or array form, unknown
// keys skipped, duplicates refused, and a positional form whose missing trailing fields keep
// their defaults.

#include "base/json_reader.h"
#include "config/config.h"

namespace vardune::config {
namespace {

enum Field { kServerUrl, kDeviceToken, kAcceptInvalidCerts, kUpdateCheckedAt, kUpdateLatest, kFieldCount };

constexpr std::string_view kKeys[kFieldCount] = {"server_url", "device_token", "accept_invalid_certs",
                                                 "update_checked_at", "update_latest"};

constexpr json::RecordShape kShape{.name = "struct Config", .keys = kKeys, .required = 0, .array_needs_all = false};

}  // namespace

Result<Config> decode(std::string_view text) {
  return json::decode<Config>(text, [](json::Reader& in) {
    Config config;
    in.record(kShape, [&](std::size_t index) {
      switch (index) {
        case kServerUrl: config.server_url = in.optional_string(); break;
        case kDeviceToken: config.device_token = in.optional_string(); break;
        case kAcceptInvalidCerts: config.accept_invalid_certs = in.boolean(); break;
        case kUpdateCheckedAt: config.update_checked_at = in.unsigned64(); break;
        case kUpdateLatest: config.update_latest = in.optional_string(); break;
      }
    });
    return config;
  });
}

}  // namespace vardune::config

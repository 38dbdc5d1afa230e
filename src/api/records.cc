/*
 * Decodes the relay API's JSON bodies into the records declared in records.h. Each record has a
 * shape (its name, its keys in order and a bit mask of required keys). Each decode specialisation
 * hands json::decode a reader function that calls Reader::record with that shape. record calls
 * back with the index of each key it meets, and the callback reads that key's value into the
 * matching field. Tunnels and Persistent hold lists of Listed and Saved records, which the two
 * helpers here read.
 */
#include "api/records.h"

#include "base/json_reader.h"

namespace vardune::api {
namespace {

using json::Reader;
using json::RecordShape;

constexpr std::string_view kServerInfoKeys[] = {"name", "version", "baseDomain"};
constexpr RecordShape kServerInfo{.name = "struct ServerInfo", .keys = kServerInfoKeys, .required = 0b111};

constexpr std::string_view kMeKeys[] = {"username", "guest"};
// 0b01 leaves the second key, guest, out of the required ones, and guest is the one read with
// optional_string.
constexpr RecordShape kMe{.name = "struct Me", .keys = kMeKeys, .required = 0b01};

constexpr std::string_view kListedKeys[] = {"id",      "target",     "url",        "online",
                                            "graceUntil", "joiners", "persistent", "customUrls"};
// Counted from the lowest bit, only bits 2 and 4 are clear, the positions of url and graceUntil.
// Those are the two fields read with optional readers; the other six keys are required.
constexpr RecordShape kListed{.name = "struct Listed", .keys = kListedKeys, .required = 0b11101011};

constexpr std::string_view kTunnelsKeys[] = {"tunnels", "now"};
constexpr RecordShape kTunnels{.name = "struct Tunnels", .keys = kTunnelsKeys, .required = 0b11};

constexpr std::string_view kSavedKeys[] = {"name", "url", "live"};
constexpr RecordShape kSaved{.name = "struct Saved", .keys = kSavedKeys, .required = 0b111};

constexpr std::string_view kPersistentKeys[] = {"tunnels"};
constexpr RecordShape kPersistent{.name = "struct Persistent", .keys = kPersistentKeys, .required = 0b1};

constexpr std::string_view kDeviceRequestKeys[] = {"code", "pollToken", "handoffUrl"};
constexpr RecordShape kDeviceRequest{.name = "struct DeviceRequest", .keys = kDeviceRequestKeys, .required = 0b111};

constexpr std::string_view kDevicePollKeys[] = {"status", "token"};
constexpr RecordShape kDevicePoll{.name = "struct DevicePoll", .keys = kDevicePollKeys, .required = 0b01};

// Reads one Listed object from the tunnels list. The case numbers are positions in kListedKeys, so
// the array and the switch must change together.
Listed read_listed(Reader& in) {
  Listed t;
  in.record(kListed, [&](std::size_t i) {
    switch (i) {
      case 0: t.id = in.string(); break;
      case 1: t.target = in.string(); break;
      case 2: t.url = in.optional_string(); break;
      case 3: t.online = in.boolean(); break;
      case 4: t.graceUntil = in.optional_unsigned64(); break;
      case 5: t.joiners = in.unsigned64(); break;
      case 6: t.persistent = in.boolean(); break;
      // customUrls is read as an array of strings, each appended in the order given.
      case 7: in.list([&] { t.customUrls.push_back(in.string()); }); break;
    }
  });
  return t;
}

Saved read_saved(Reader& in) {
  Saved s;
  in.record(kSaved, [&](std::size_t i) {
    switch (i) {
      case 0: s.name = in.string(); break;
      case 1: s.url = in.string(); break;
      case 2: s.live = in.boolean(); break;
    }
  });
  return s;
}

}  // namespace

template <>
Result<ServerInfo> decode<ServerInfo>(std::string_view body) {
  return json::decode<ServerInfo>(body, [](Reader& in) {
    ServerInfo r;
    in.record(kServerInfo, [&](std::size_t i) {
      // Any index other than 0 and 1 lands on baseDomain, which holds only because kServerInfo has
      // exactly three keys.
      std::string& field = i == 0 ? r.name : i == 1 ? r.version : r.baseDomain;
      field = in.string();
    });
    return r;
  });
}

template <>
Result<Me> decode<Me>(std::string_view body) {
  return json::decode<Me>(body, [](Reader& in) {
    Me r;
    in.record(kMe, [&](std::size_t i) {
      if (i == 0) {
        r.username = in.string();
      } else {
        r.guest = in.optional_string();
      }
    });
    return r;
  });
}

template <>
Result<Tunnels> decode<Tunnels>(std::string_view body) {
  return json::decode<Tunnels>(body, [](Reader& in) {
    Tunnels r;
    in.record(kTunnels, [&](std::size_t i) {
      if (i == 0) {
        // Each array element is a full Listed record, read with the same strictness as a top-level
        // record.
        in.list([&] { r.tunnels.push_back(read_listed(in)); });
      } else {
        r.now = in.unsigned64();
      }
    });
    return r;
  });
}

template <>
Result<Persistent> decode<Persistent>(std::string_view body) {
  return json::decode<Persistent>(body, [](Reader& in) {
    Persistent r;
    // The index is ignored because kPersistent has the single key tunnels.
    in.record(kPersistent, [&](std::size_t) { in.list([&] { r.tunnels.push_back(read_saved(in)); }); });
    return r;
  });
}

template <>
Result<DeviceRequest> decode<DeviceRequest>(std::string_view body) {
  return json::decode<DeviceRequest>(body, [](Reader& in) {
    DeviceRequest r;
    in.record(kDeviceRequest, [&](std::size_t i) {
      std::string& field = i == 0 ? r.code : i == 1 ? r.pollToken : r.handoffUrl;
      field = in.string();
    });
    return r;
  });
}

template <>
Result<DevicePoll> decode<DevicePoll>(std::string_view body) {
  return json::decode<DevicePoll>(body, [](Reader& in) {
    DevicePoll r;
    in.record(kDevicePoll, [&](std::size_t i) {
      if (i == 0) {
        r.status = in.string();
      } else {
        r.token = in.optional_string();
      }
    });
    return r;
  });
}

}  // namespace vardune::api

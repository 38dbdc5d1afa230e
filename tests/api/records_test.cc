// The API records read strictly: every row is a body as a server might send it, with the record
// or the message the reader must give.
#include <gtest/gtest.h>

#include "api/records.h"

namespace vardune::api {
namespace {

/// The message of a failed decode, or "ok".
template <class T>
std::string outcome(std::string_view body) {
  // Turning the result into a string lets one table hold both successes and the start of error
  // messages.
  Result<T> r = decode<T>(body);
  return r ? "ok" : r.error().to_string();
}

// One table row. expected may be only a prefix, so rows can leave out positions or details that
// follow.
struct Case {
  std::string_view body;
  std::string_view expected;  // "ok" or the start of the message
  std::string_view reason;
};

template <class T>
void check(const std::vector<Case>& cases) {
  // EXPECT does not stop the loop, so every failing row is reported in one run.
  for (const auto& c : cases) {
    const std::string got = outcome<T>(c.body);
    EXPECT_TRUE(got.starts_with(c.expected)) << c.reason << "\n  body: " << c.body << "\n  got:  " << got;
  }
}

// ServerInfo reads as an object with name, version and baseDomain in any order, or as a
// three-element array in that order. Unknown keys are skipped whatever their nesting. Duplicate,
// missing or wrongly typed fields are refused, as are keys that differ in case, trailing text and
// trailing commas. Invalid UTF-8 is refused anywhere, even inside skipped values and keys.
TEST(ApiRecords, ServerInfo) {
  check<ServerInfo>({
      {R"({"name":"r","version":"1","baseDomain":"d"})", "ok", "plain object"},
      {R"({"baseDomain":"d","name":"r","version":"1"})", "ok", "keys in any order"},
      {R"({"name":"r","x":[1,{"y":[]}],"version":"1","baseDomain":"d","z":{"a":null}})", "ok",
       "unknown keys with nested values are skipped"},
      {R"(["r","1","d"])", "ok", "array form"},
      {" \t\r\n{\"name\":\"r\",\"version\":\"1\",\"baseDomain\":\"d\"} \n", "ok", "white space around"},
      {R"({"name":"r","name":"s","version":"1","baseDomain":"d"})", "duplicate field `name` at line 1 column",
       "duplicate key"},
      {R"({"name":"r","version":"1"})", "missing field `baseDomain` at line 1 column", "missing key"},
      {R"({"name":"r","version":1,"baseDomain":"d"})", "invalid type: integer `1`, expected a string",
       "number for a string"},
      {R"({"name":"r","version":"1","baseDomain":null})", "invalid type: null, expected a string",
       "null for a required string"},
      {R"({"Name":"r","version":"1","baseDomain":"d"})", "missing field `name`", "keys compare with case"},
      {R"({"name":"r","version":"1","baseDomain":"d"}x)", "trailing characters at line 1 column", "text after"},
      {R"({"name":"r","version":"1","baseDomain":"d"}{})", "trailing characters", "a second value"},
      {"", "EOF while parsing a value at line 1 column 0", "empty body"},
      {R"("r")", "invalid type: string \"r\", expected struct ServerInfo", "a string"},
      {"42", "invalid type: integer `42`, expected struct ServerInfo", "a number"},
      {R"(["r","1"])", "invalid length 2, expected struct ServerInfo with 3 elements", "short array"},
      {R"(["r","1","d","e"])", "trailing characters", "long array"},
      {R"({"name":"r","version":"1","baseDomain":"d",})", "trailing comma", "trailing comma"},
      // Strings are text: bytes that are not UTF-8 are refused wherever they stand.
      {"{\"name\":\"caf\xC3\xA9 \xEF\xBF\xBD\",\"version\":\"1\",\"baseDomain\":\"d\"}", "ok",
       "UTF-8 text, a replacement character among it"},
      {"{\"name\":\"r\xFF\",\"version\":\"1\",\"baseDomain\":\"d\"}",
       "invalid unicode code point at line 1 column 11", "a byte that never starts UTF-8"},
      {"{\"name\":\"r\",\"version\":\"\xC3\",\"baseDomain\":\"d\"}", "invalid unicode code point",
       "a sequence cut off by the closing quote"},
      {"{\"name\":\"r\",\"version\":\"\xED\xA0\x80\",\"baseDomain\":\"d\"}", "invalid unicode code point",
       "an encoded surrogate"},
      {"{\"name\":\"r\",\"version\":\"1\",\"baseDomain\":\"d\",\"note\":[\"\xC0\xAF\"]}",
       "invalid unicode code point", "an overlong form inside a skipped value"},
      {"{\"na\xFFme\":\"r\",\"version\":\"1\",\"baseDomain\":\"d\"}", "invalid unicode code point",
       "inside a key"},
  });
}

// In object form, guest may be missing or null. The array form still needs both elements, so
// ["ada"] is refused.
TEST(ApiRecords, MeGuestIsOptionalButRequiredInArrayForm) {
  check<Me>({
      {R"({"username":"ada"})", "ok", "guest missing"},
      {R"({"username":"ada","guest":null})", "ok", "guest null"},
      {R"(["ada","bob"])", "ok", "array with guest"},
      {R"(["ada",null])", "ok", "array with null guest"},
      {R"(["ada"])", "invalid length 1, expected struct Me with 2 elements", "array form needs every field"},
      {R"([])", "invalid length 0, expected struct Me with 2 elements", "empty array"},
      {R"({"guest":"bob"})", "missing field `username`", "username missing"},
      {R"({"username":"ada","guest":true})", "invalid type: boolean `true`, expected a string", "bool guest"},
  });
  // A null guest decodes to nullopt, the same as a missing one.
  EXPECT_EQ(decode<Me>(R"({"username":"ada","guest":null})")->guest, std::nullopt);
  EXPECT_EQ(*decode<Me>(R"(["ada","bob"])"), (Me{"ada", "bob"}));
}

// A Listed object with all eight fields set, used both as a body and as the value to compare the
// decode with.
constexpr std::string_view kListed =
    R"({"id":"a","target":"t","url":"u","online":true,"graceUntil":5,"joiners":0,"persistent":false,"customUrls":["c"]})";

TEST(ApiRecords, TunnelsAndListed) {
  const std::string one = std::string(R"({"tunnels":[)") + std::string(kListed) + R"(],"now":7})";
  ASSERT_EQ(outcome<Tunnels>(one), "ok");
  const Tunnels t = *decode<Tunnels>(one);
  ASSERT_EQ(t.tunnels.size(), 1u);
  // The aggregate order matches the array form: id, target, url, online, graceUntil, joiners,
  // persistent, customUrls.
  EXPECT_EQ(t.tunnels[0], (Listed{"a", "t", "u", true, 5, 0, false, {"c"}}));
  EXPECT_EQ(t.now, 7u);

  // Wraps one Listed body in a Tunnels body with now set to 1.
  auto tunnels_with = [](std::string_view listed) {
    return std::string(R"({"tunnels":[)") + std::string(listed) + R"(],"now":1})";
  };
  // url and graceUntil may be null or missing. Counts must be unsigned 64-bit integers, so -1, 1.5
  // and 1e3 are refused. 2^64 is refused too and is reported as floating point. customUrls must be
  // present, not null, and hold only strings.
  const std::vector<std::pair<std::string, std::string_view>> lists = {
      {tunnels_with(R"(["a","t",null,false,null,3,true,[]])"), "ok"},
      {tunnels_with(R"({"id":"a","target":"t","url":null,"online":false,"joiners":1,"persistent":false,"customUrls":[]})"),
       "ok"},
      {tunnels_with(R"({"id":"a","target":"t","online":false,"graceUntil":-1,"joiners":1,"persistent":false,"customUrls":[]})"),
       "invalid value: integer `-1`, expected u64"},
      {tunnels_with(R"({"id":"a","target":"t","online":false,"joiners":1.5,"persistent":false,"customUrls":[]})"),
       "invalid type: floating point `1.5`, expected u64"},
      {tunnels_with(R"({"id":"a","target":"t","online":false,"joiners":1e3,"persistent":false,"customUrls":[]})"),
       "invalid type: floating point `1000.0`, expected u64"},
      {tunnels_with(R"({"id":"a","target":"t","online":false,"joiners":18446744073709551616,"persistent":false,"customUrls":[]})"),
       "invalid type: floating point"},
      {tunnels_with(R"({"id":"a","target":"t","online":false,"joiners":1,"persistent":false})"),
       "missing field `customUrls`"},
      {tunnels_with(R"({"id":"a","target":"t","online":false,"joiners":1,"persistent":false,"customUrls":null})"),
       "invalid type: null, expected a sequence"},
      {tunnels_with(R"({"id":"a","target":"t","online":"yes","joiners":1,"persistent":false,"customUrls":[]})"),
       "invalid type: string \"yes\", expected a boolean"},
      {tunnels_with(R"({"id":"a","target":"t","online":false,"joiners":1,"persistent":false,"customUrls":[1]})"),
       "invalid type: integer `1`, expected a string"},
      {tunnels_with(R"(["a","t",null,false,null,3,true])"), "invalid length 7, expected struct Listed with 8 elements"},
      {R"({"tunnels":[]})", "missing field `now`"},
      {R"({"tunnels":[],"now":1,"now":2})", "duplicate field `now`"},
      {R"({"tunnels":[],})", "trailing comma"},
      {R"({"tunnels":[1],"now":1})", "invalid type: integer `1`, expected struct Listed"},
      {R"({"tunnels":[],"now":1)", "EOF while parsing an object"},
  };
  for (const auto& [body, expected] : lists) {
    const std::string got = outcome<Tunnels>(body);
    EXPECT_TRUE(got.starts_with(expected)) << body << "\n  got: " << got;
  }
  // A null url in array form decodes to nullopt.
  EXPECT_EQ(decode<Tunnels>(tunnels_with(R"(["a","t",null,false,null,3,true,[]])"))->tunnels[0].url, std::nullopt);
}

// Persistent has one field, tunnels, a list of Saved records (name, url, live) in either form. Its
// array form holds exactly one element, and the message says "element" in the singular.
TEST(ApiRecords, PersistentAndSaved) {
  check<Persistent>({
      {R"({"tunnels":[{"name":"n","url":"u","live":true},["m","v",false]]})", "ok", "both element forms"},
      {R"([[]])", "ok", "array form of an empty list"},
      {R"([])", "invalid length 0, expected struct Persistent with 1 element", "singular element count"},
      {R"({"tunnels":[{"name":"n","url":"u"}]})", "missing field `live`", "element without live"},
      {R"({"tunnels":[["n","u"]]})", "invalid length 2, expected struct Saved with 3 elements", "short element"},
      {R"({})", "missing field `tunnels`", "no list"},
  });
}

// DeviceRequest needs all three fields in either form. DevicePoll's token may be left out of the
// object, but, as with Me, its array form needs both elements.
TEST(ApiRecords, DeviceLoginRecords) {
  check<DeviceRequest>({
      {R"({"code":"C","pollToken":"P","handoffUrl":"H"})", "ok", "object"},
      {R"(["C","P"])", "invalid length 2, expected struct DeviceRequest with 3 elements", "short array"},
      {R"({"code":"C","pollToken":"P"})", "missing field `handoffUrl`", "no approval page"},
  });
  check<DevicePoll>({
      {R"({"status":"pending"})", "ok", "no token"},
      {R"({"status":"authorized","token":"T"})", "ok", "with token"},
      {R"(["pending"])", "invalid length 1, expected struct DevicePoll with 2 elements", "short array"},
      {R"({"token":"T"})", "missing field `status`", "no status"},
  });
}

}  // namespace
}  // namespace vardune::api

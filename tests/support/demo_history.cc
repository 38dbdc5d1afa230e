/*
 * Builds made-up tunnel and share descriptions as nlohmann::json. A tunnel's events are made by
 * generators that depend only on the index, so the same arguments always give the same history.
 * Requests cycle through eight fixed paths and statuses by i % 8, and connections stay open or
 * close by i % 3. The add_*_command helpers put the hook command's name in front of a
 * description's compact dump.
 */
#include "support/demo_history.h"

#include <string>

namespace vardune::testing {
namespace {

using json = nlohmann::json;

// The relay's "request" report of the i-th request before now.
json demo_request(std::size_t i) {
  static const char* const kPaths[] = {"/",          "/api/orders?page=2", "/assets/app.js", "/login",
                                       "/api/items/42", "/favicon.ico",      "/ws",            "/missing"};
  static const unsigned kStatus[] = {200, 200, 304, 302, 201, 404, 101, 500};
  static const char* const kCountries[] = {"NL", "DE", "US", "JP"};
  const std::size_t k = i % 8;
  json m = {{"type", "request"},
            {"kind", k == 6 ? "ws" : "http"},
            {"method", k == 4 ? "POST" : "GET"},
            {"path", kPaths[k]},
            {"status", kStatus[k]},
            {"duration", 3 + (i * 37) % 240},
            {"ip", "203.0.113." + std::to_string(10 + i % 40)},
            {"country", kCountries[i % 4]},
            {"ago", i * 7}};
  // Only every third request (i = 0, 3, 6, ...) carries an org.
  if (i % 3 == 0) m["org"] = "Example Networks";
  return m;
}

// The relay's reports of the i-th connection: its opening, and its closing for all but every
// third one, which stays open.
void add_demo_connection(json& events, std::size_t i) {
  json m = {{"type", "connection"},
            {"key", "c" + std::to_string(i)},
            {"event", "open"},
            {"protocol", i % 5 == 4 ? "UDP" : "TCP"},
            {"ip", "198.51.100." + std::to_string(20 + i % 30)},
            {"country", i % 2 ? "FR" : "NL"},
            {"org", "Example Networks"},
            {"detail", {{"name", "postgres"}}}};
  events.push_back(m);
  // i = 0, 3, 6, ... stop here with only an open event. i = 1 also closes, with bytesIn 1931,
  // bytesOut 57113 and duration 5000.
  if (i % 3 == 0) return;
  m["event"] = "close";
  // The close event keeps key, protocol, ip, country and org from the open event.
  m.erase("detail");
  m["bytesIn"] = 1200 + i * 731;
  m["bytesOut"] = 48000 + i * 9113;
  m["duration"] = 900 + i * 4100;
  m["reason"] = "closed by the client";
  events.push_back(std::move(m));
}

}  // namespace

json demo_tunnel(std::string_view kind, std::size_t rows, std::string_view name) {
  const std::string id(name);
  json d = {{"kind", kind}, {"started_ago", 12 * 60}, {"events", json::array()}};
  if (kind == "tcp") {
    d["target"] = "127.0.0.1:5432";
    d["registered"] = {{"id", id}, {"shareCode", id + "-k3m9x2v7q1w8e4r6t0y5u3i7o2"}, {"resumeToken", "r-" + id}};
    // Connections are pushed in index order: c0's open, then c1's open and close, and so on.
    for (std::size_t i = 0; i < rows; ++i) add_demo_connection(d["events"], i);
  } else {
    d["target"] = kind == "files" ? "./site (static files)" : "127.0.0.1:3000";
    d["registered"] = {{"id", id}, {"url", "https://" + id + ".tunnels.test"}, {"resumeToken", "r-" + id}};
    d["access"] = "Anyone with the link";
    // Counts down from rows - 1 to 0, so the events run from the largest ago to ago 0. With rows 0
    // the test fails at once and events stays empty.
    for (std::size_t i = rows; i-- > 0;) d["events"].push_back(demo_request(i));
  }
  return d;
}

json demo_share(std::string_view name, std::uint16_t port, bool owner_online) {
  const std::string remote(name);
  return {{"code", remote + "-k3m9x2v7q1w8e4r6t0y5u3i7o2"},
          {"remote", remote},
          {"port", port},
          {"owner_online", owner_online},
          {"started_ago", 3 * 60}};
}

std::string add_tunnel_command(const json& description) { return "add-tunnel " + description.dump(); }
std::string add_share_command(const json& description) { return "add-share " + description.dump(); }

}  // namespace vardune::testing

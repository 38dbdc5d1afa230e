/*
 * Fills AppState with made-up tunnels and shares for screenshots and layout measurements. Each one
 * takes the next id from next_id and a stop signal whose second half is dropped at once, so
 * stopping it reaches nothing. Request and connection rows are derived only from their index, so
 * the same call always produces the same rows.
 */
#include "gui/pages/demo.h"

#include <chrono>
#include <string>

namespace vardune::gui {
namespace {

// Row i picks its path and status by i % 8, as a pair. For example, i = 10 gives k = 2:
// "/assets/app.js" with status 304 and a duration of 3 + 370 % 240 = 133 ms. k = 6 is the
// websocket row on "/ws" with status 101, and k = 4 is the one POST.
tunnel::RequestLog demo_request(std::size_t i) {
  static const char* const kPaths[] = {"/",          "/api/orders?page=2", "/assets/app.js", "/login",
                                       "/api/items/42", "/favicon.ico",      "/ws",            "/missing"};
  static const std::uint16_t kStatus[] = {200, 200, 304, 302, 201, 404, 101, 500};
  static const char* const kCountries[] = {"NL", "DE", "US", "JP"};
  tunnel::RequestLog log;
  const std::size_t k = i % 8;
  log.kind = k == 6 ? "ws" : "http";
  log.method = k == 4 ? "POST" : "GET";
  log.path = kPaths[k];
  log.status = kStatus[k];
  // Durations stay from 3 to 242 ms whatever i is.
  log.duration = 3 + (i * 37) % 240;
  // The last octet runs from 10 to 49 and repeats every 40 rows.
  log.ip = "203.0.113." + std::to_string(10 + i % 40);
  log.country = kCountries[i % 4];
  if (i % 3 == 0) log.org = "Example Networks";
  return log;
}

// Every third connection (i % 3 == 0) is still open and carries only a label. Closed ones get byte
// counts, a duration and a close reason, all growing with i. Indices with i % 5 == 4 are UDP.
tunnel::ConnectionLog demo_connection(std::size_t i) {
  tunnel::ConnectionLog log;
  log.key = "c" + std::to_string(i);
  log.open = i % 3 == 0;
  log.protocol = i % 5 == 4 ? "UDP" : "TCP";
  log.ip = "198.51.100." + std::to_string(20 + i % 30);
  log.country = i % 2 ? "FR" : "NL";
  log.org = "Example Networks";
  if (log.open) {
    log.label = "postgres";
  } else {
    log.bytes_in = 1200 + i * 731;
    log.bytes_out = 48000 + i * 9113;
    log.duration = 900 + i * 4100;
    log.reason = "closed by the client";
  }
  return log;
}

}  // namespace

std::uint64_t add_demo_tunnel(AppState& s, std::string_view kind, std::size_t rows) {
  const std::string kind_text(kind);
  const std::uint64_t id = s.next_id++;
  // The second half of the stop signal is discarded here; nothing waits on the signal kept in the
  // view.
  auto [stop, unused] = session::stop_signal();
  TunnelView view{.spec = {},
                  .target = "",
                  .requests = {},
                  .connections = {},
                  .access = std::nullopt,
                  .probe_error = std::nullopt,
                  .info = std::nullopt,
                  .status = {TunnelStatus::Online{}},
                  .started = s.now() - std::chrono::minutes(12),
                  .copied_at = std::nullopt,
                  .stop = std::move(stop),
                  .id = id,
                  .request_count = 0,
                  .show_qr = false,
                  .kind = TunnelKind::kHttp};
  const std::string name = kind_text + "-" + std::to_string(id);
  if (kind_text == "tcp") {
    view.kind = TunnelKind::kTcp;
    view.spec.kind = "tcp";
    view.spec.target = spec::TargetAddr{.host = "127.0.0.1", .port = 5432};
    view.target = "127.0.0.1:5432";
    view.info = tunnel::TunnelInfo{.id = name, .share_code = name + "-k3m9x2v7q1w8e4r6t0y5u3i7o2"};
    // Walks i from rows - 1 down to 0, so the first entry carries the highest index. rows = 0 adds
    // nothing.
    for (std::size_t i = rows; i-- > 0;) view.connections.push_back(demo_connection(i));
  } else {
    view.kind = kind_text == "files" ? TunnelKind::kFolder : TunnelKind::kHttp;
    view.target = kind_text == "files" ? "./site (static files)" : "127.0.0.1:3000";
    view.spec.target = spec::TargetAddr{.host = "127.0.0.1", .port = 3000};
    view.info = tunnel::TunnelInfo{.id = name, .url = "https://" + name + ".tunnels.test"};
    view.access = "Anyone with the link";
    // Entry i is stamped 7·i seconds ago, so the list runs newest first; request_count is set to
    // the same number of rows.
    for (std::size_t i = 0; i < rows; ++i) {
      view.requests.push_back(RequestEntry{demo_request(i), s.now() - std::chrono::seconds(i * 7)});
    }
    view.request_count = rows;
  }
  s.tunnels.push_back(std::move(view));
  return id;
}

std::uint64_t add_demo_share(AppState& s, std::string_view name) {
  const std::string rest(name);
  const std::uint64_t id = s.next_id++;
  auto [stop, unused] = session::stop_signal();
  // With no server configured, a fixed placeholder host keeps the link and origin line non-empty.
  const std::string server = s.server_text().empty() ? "https://relay.example.com" : s.server_text();
  ShareView view{.link = server + "/@vardune/connect/" + rest + "-k3m9x2v7q1w8e4r6t0y5u3i7o2",
                 .code = rest + "-k3m9x2v7q1w8e4r6t0y5u3i7o2",
                 .server = server,
                 .forward = ShareForward{.remote = rest, .port = static_cast<std::uint16_t>(4000 + id), .owner_online = id % 2 == 1},
                 .status = {ShareStatus::Online{}},
                 .started = s.now() - std::chrono::minutes(3),
                 .stop = std::move(stop),
                 .id = id};
  // Inserted at the front so the newest share is listed first, matching the order cards are drawn
  // in.
  s.shares.insert(s.shares.begin(), std::move(view));
  return id;
}

}  // namespace vardune::gui

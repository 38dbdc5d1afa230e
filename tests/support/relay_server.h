// Inside the fake relay: the server state behind FakeRelay (links, tunnels, visitor ports).
// Only the fake relay's own sources include this. Everything runs on the one io thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

#include "support/fake_relay.h"
#include "support/relay_link.h"

namespace boost::asio::ssl {
class context;
}

namespace vardune::fake {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

struct UdpFlow {
  std::shared_ptr<Pipe> pipe;
  Clock::time_point last_active;
};

struct Tunnel {
  Tunnel(asio::any_io_executor ex) : acceptor(ex), udp_socket(ex), sweep(ex) {}

  std::string id;
  std::string mode;
  std::string name;
  std::string target;
  std::string share_code;
  std::string resume_token;
  std::string access;
  std::string register_text;
  std::uint16_t port = 0;
  int registrations = 0;
  std::weak_ptr<Link> owner;
  tcp::acceptor acceptor;
  udp::socket udp_socket;
  asio::steady_timer sweep;
  std::map<udp::endpoint, std::shared_ptr<UdpFlow>> flows;
  bool removed = false;

  std::string url() const;
};

struct Refusal {
  int count = 0;  // -1: every one
  std::string code;
  std::string message;
  /// True (and counts one down) when the next request is to be refused.
  bool take();
};

/// The head of an HTTP request (request line and headers) as the relay logs it.
Handshake parse_head(std::string_view head, int link);
/// The request target of "GET <target> HTTP/1.1", without its query.
std::string request_path(const std::string& request_line);
/// The reason phrase the relay sends with a refusal status.
const char* status_reason(int status);

struct FakeRelay::Impl final : LinkHandler {
  explicit Impl(FakeRelayOptions opts);
  ~Impl() override;

  // Set-up and tear-down (fake_relay.cc).
  void start();
  void stop();
  template <class F>
  auto run_io(F f) -> decltype(f());
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve_connection(tcp::socket socket, int link_id);
  // The websocket handshake (relay_upgrade.h), over TCP (relay_ws_plain.cc) or TLS (relay_ws_tls.cc).
  asio::awaitable<void> serve_plain(tcp::socket socket, int link_id, std::string peer);
  asio::awaitable<void> serve_tls(tcp::socket socket, int link_id, std::string peer);
  template <class Ws>
  asio::awaitable<void> upgrade(Ws ws, int link_id, std::string peer);
  std::string base_url() const;

  // Control messages (fake_relay.cc).
  void on_text(Link& link, const std::string& text) override;
  void on_open(Link& link, std::shared_ptr<Pipe> pipe) override;
  void on_down(Link& link) override;
  void handle_hello(Link& link, const nlohmann::json& msg);
  void handle_register(Link& link, const nlohmann::json& msg, const std::string& text);
  void handle_join(Link& link, const nlohmann::json& msg);
  void handle_bye(Link& link);
  void send_error(Link& link, const std::string& code, const std::string& message);
  void note(int link, std::string text);
  /// Brings the view of tunnel `id` up to date (drops it when the tunnel is gone).
  void publish(const std::string& id);
  std::shared_ptr<Tunnel> find_tunnel(const std::string& id) const;
  std::string random_text(std::size_t n);

  // Tunnels and visitors (relay_visitors.cc).
  Result<std::shared_ptr<Tunnel>> open_tunnel();
  void remove_tunnel(const std::shared_ptr<Tunnel>& tunnel, const std::string& joiner_reason);
  asio::awaitable<void> visitor_accept_loop(std::shared_ptr<Tunnel> tunnel);
  asio::awaitable<void> serve_visitor(std::shared_ptr<Tunnel> tunnel, tcp::socket socket);
  asio::awaitable<void> udp_loop(std::shared_ptr<Tunnel> tunnel);
  asio::awaitable<void> udp_flow(std::shared_ptr<Tunnel> tunnel, udp::endpoint peer, std::shared_ptr<UdpFlow> flow);
  asio::awaitable<void> udp_sweep(std::shared_ptr<Tunnel> tunnel);
  void bridge(Link& joiner, std::shared_ptr<Pipe> pipe);
  static asio::awaitable<void> pump(std::shared_ptr<Pipe> from, std::shared_ptr<Pipe> to);

  FakeRelayOptions options;
  asio::io_context io;  // first member: destroyed last, after every socket below
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
  /// Visitor sockets' own loops, one thread each (options.visitor_threads), taken in turn.
  /// One thread per loop keeps a visitor's two directions off each other's socket calls.
  struct VisitorLoop {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
  };
  std::vector<std::unique_ptr<VisitorLoop>> visitor_loops;
  std::size_t next_visitor_loop = 0;
  /// Where the next visitor's socket lives: the relay's own loop, or the next visitor loop.
  asio::io_context& visitor_context();
  std::thread::id thread_id;
  std::unique_ptr<asio::ssl::context> ssl;
  std::string cert_pem;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  RelayLog log;
  Silence silence;

  std::map<int, std::shared_ptr<Link>> links;
  /// Connections still in their TLS or websocket handshake, closed by stop(). An entry lives
  /// exactly as long as the coroutine frame holding the socket is in that handshake.
  std::map<int, tcp::socket*> handshaking;
  std::set<int> upgraded;  // links that got as far as a websocket
  std::set<int> joined;    // links that joined a share (every link with a joiner's tunnel), while up
  bool await_link(int link_id);
  const std::vector<RelayEvent>& log_events_unlocked() const { return log.events_unlocked(); }
  std::map<std::string, std::shared_ptr<Tunnel>> tunnels;
  std::vector<TunnelView> mirror;  // guarded by log's mutex
  int next_link = 0;
  int next_tunnel = 0;
  int next_visitor = 0;
  std::uint64_t drops = 0;
  bool stopping = false;
  int handshake_status = 0;
  Refusal refuse_register;
  Refusal refuse_join;
  std::mt19937_64 rng{std::random_device{}()};
};

}  // namespace vardune::fake

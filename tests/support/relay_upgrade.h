// Inside the fake relay: taking a connection through its websocket handshake, over plain TCP
// (relay_ws_plain.cc) or TLS (relay_ws_tls.cc). The websocket code is compiled once per kind of
// stream, each in its own source, since each costs much of a minute to build.
#pragma once

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/as_tuple.h"
#include "support/relay_server.h"

namespace vardune::fake {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace upgrade_detail {

template <class Next>
class WsTransport final : public Transport {
 public:
  explicit WsTransport(websocket::stream<Next> ws) : ws_(std::move(ws)) { ws_.auto_fragment(false); }

  asio::awaitable<std::optional<WsMessage>> read() override {
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, kTuple);
    if (ec) {
      closed_by_peer_ = ec == websocket::error::closed;
      co_return std::nullopt;
    }
    co_return WsMessage{ws_.got_text(), beast::buffers_to_string(buffer_.data())};
  }

  bool closed_by_peer() const override { return closed_by_peer_; }

  asio::awaitable<bool> write(const WsMessage& message) override {
    if (aborted_) co_return false;
    ws_.text(message.text);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(message.data), kTuple);
    co_return !ec;
  }

  asio::awaitable<void> close() override {
    if (aborted_ || !ws_.is_open()) co_return;
    co_await ws_.async_close(websocket::close_code::none, kTuple);
  }

  void abort(bool hard) override {
    if (aborted_) return;
    aborted_ = true;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    boost::system::error_code ec;
    if (hard) socket.set_option(tcp::socket::linger(true, 0), ec);
    socket.close(ec);
  }

 private:
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
  bool aborted_ = false;
  bool closed_by_peer_ = false;
};

// Lists a connection as handshaking for as long as it lives.
class HandshakeEntry {
 public:
  HandshakeEntry(std::map<int, tcp::socket*>& table, int link, tcp::socket& socket) : table_(table), link_(link) {
    table_[link_] = &socket;
  }
  HandshakeEntry(const HandshakeEntry&) = delete;
  HandshakeEntry& operator=(const HandshakeEntry&) = delete;
  ~HandshakeEntry() { table_.erase(link_); }

 private:
  std::map<int, tcp::socket*>& table_;
  int link_;
};

}  // namespace upgrade_detail

template <class Ws>
asio::awaitable<void> FakeRelay::Impl::upgrade(Ws ws, int link_id, std::string peer) {
  const std::uint64_t drops_at_start = drops;
  upgrade_detail::HandshakeEntry entry(handshaking, link_id, beast::get_lowest_layer(ws).socket());
  std::string raw;
  auto [ec, n] = co_await asio::async_read_until(ws.next_layer(), asio::dynamic_buffer(raw, 64 * 1024),
                                                 "\r\n\r\n", kTuple);
  if (ec) {
    log.add({RelayEvent::Kind::kRejected, link_id, "no handshake: " + ec.message()});
    co_return;
  }
  Handshake hs = parse_head(std::string_view(raw).substr(0, n), link_id);
  log.add_handshake(hs);
  const std::string path = request_path(hs.request_line);
  if (options.whoami && path == "/@vardune/api/whoami") {
    // The one API answer a terminal dashboard needs before it starts; given even while silent,
    // so that a test can hold the websocket back and still let the dashboard start.
    const bool allowed = !options.token || hs.header("authorization") == "Bearer " + *options.token;
    const std::string body = allowed ? *options.whoami : std::string(R"({"error":"unauthorized"})");
    std::string reply = std::string("HTTP/1.1 ") + (allowed ? "200 OK" : "401 Unauthorized") +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
    co_await asio::async_write(ws.next_layer(), asio::buffer(reply), kTuple);
    log.add({RelayEvent::Kind::kNote, link_id, allowed ? "answered whoami" : "refused whoami"});
    co_return;
  }
  // A silent relay takes the connection and never answers.
  while (silence.on && !stopping && drops == drops_at_start) co_await silence.changed.wait();
  if (stopping || drops != drops_at_start) co_return;

  int status = handshake_status;
  const std::string_view ws_path = "/@vardune/ws";
  if (status == 0 && (path.size() < ws_path.size() || path.compare(path.size() - ws_path.size(), ws_path.size(), ws_path) != 0)) {
    status = 404;
  }
  if (status != 0) {
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + status_reason(status) +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(ws.next_layer(), asio::buffer(reply), kTuple);
    log.add({RelayEvent::Kind::kRejected, link_id, std::to_string(status) + " " + status_reason(status)});
    co_return;
  }
  auto [aec] = co_await ws.async_accept(asio::buffer(raw), kTuple);
  if (aec) {
    log.add({RelayEvent::Kind::kRejected, link_id, "websocket handshake failed: " + aec.message()});
    co_return;
  }
  if (stopping) co_return;
  using Next = typename Ws::next_layer_type;
  auto link = std::make_shared<Link>(link_id, std::make_unique<upgrade_detail::WsTransport<Next>>(std::move(ws)), *this, silence,
                                     log, options.log_data_frames, io.get_executor());
  link->authorization = hs.header("authorization");
  link->peer = peer;
  links[link_id] = link;
  upgraded.insert(link_id);
  log.add({RelayEvent::Kind::kUpgraded, link_id, hs.request_line});  // from now on the link can be addressed
  link->start();
}

}  // namespace vardune::fake

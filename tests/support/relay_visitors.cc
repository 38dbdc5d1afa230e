// The fake relay's public side: each tunnel's visitor ports (TCP and UDP) and the bridge
// between a joiner's streams and the owner's.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <tuple>
#include <utility>
#include <vector>

#include "base/as_tuple.h"
#include "support/relay_server.h"

namespace vardune::fake {

using json = nlohmann::json;
using namespace asio::experimental::awaitable_operators;
namespace {

constexpr std::size_t kSniffLimit = 8192;

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void abort_socket(tcp::socket& socket) {
  if (!socket.is_open()) return;
  boost::system::error_code ec;
  socket.set_option(tcp::socket::linger(true, 0), ec);
  socket.close(ec);
}

template <class Endpoint>
std::string address_text(const Endpoint& endpoint) {
  auto address = endpoint.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

/// Keeps the first line of a byte stream, for the request report.
struct FirstLine {
  std::string text;
  bool done = false;
  void feed(std::string_view bytes) {
    if (done) return;
    auto end = bytes.find("\r\n");
    text.append(bytes.substr(0, end));
    if (end != std::string_view::npos || text.size() >= kSniffLimit) done = true;
  }
  std::vector<std::string> words() const {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size() && out.size() < 3) {
      auto next = text.find(' ', pos);
      out.push_back(text.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
      if (next == std::string::npos) break;
      pos = next + 1;
    }
    return out;
  }
};

/// One visitor TCP connection and what the owner is told about it.
struct Visitor {
  explicit Visitor(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::uint64_t bytes_in = 0;   // visitor -> owner
  std::uint64_t bytes_out = 0;  // owner -> visitor
  bool reset = false;
  FirstLine request;
  FirstLine response;
};

/// The relay's side of a visitor: pipes, links and flow control live on the relay's thread.
/// A visitor whose socket is on a loop of its own reaches them through here; one on the relay's
/// own loop (`relay` empty) calls straight in.
struct RelaySide {
  asio::any_io_executor relay;

  template <class T>
  asio::awaitable<T> run(asio::awaitable<T> work) const {
    if (!relay) co_return co_await std::move(work);
    // Without a cancellation slot: one would tie the relay's side to a signal that this side
    // replaces, from its own thread, with its next call.
    co_return co_await asio::co_spawn(relay, std::move(work),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  }
  /// `f` on the relay's thread, in order with everything else sent there; nothing to wait for.
  template <class F>
  void post(F f) const {
    if (relay) {
      asio::post(relay, std::move(f));
    } else {
      f();
    }
  }
};

asio::awaitable<bool> reset_unless_reset(std::shared_ptr<Pipe> pipe) {
  if (pipe->reset) co_return false;
  send_reset(*pipe);
  co_return true;
}

asio::awaitable<void> visitor_up(std::shared_ptr<Visitor> v, std::shared_ptr<Pipe> pipe, RelaySide relay) {
  for (;;) {
    // Read straight behind the frame header's room: the bytes are never copied on the way.
    std::string frame(kFrameHeader + kMaxDataChunk, '\0');
    auto [ec, n] = co_await v->socket.async_read_some(asio::buffer(frame.data() + kFrameHeader, kMaxDataChunk), kTuple);
    if (ec == asio::error::eof) {
      relay.post([pipe] { send_close(*pipe); });
      co_return;
    }
    if (ec) {
      if (co_await relay.run(reset_unless_reset(pipe))) v->reset = true;
      co_return;
    }
    frame.resize(kFrameHeader + n);
    v->bytes_in += n;
    v->request.feed(std::string_view(frame).substr(kFrameHeader));
    if (!co_await relay.run(send_data_frame(pipe, std::move(frame)))) {
      v->reset = true;
      abort_socket(v->socket);
      co_return;
    }
  }
}

/// The relay's side of a visitor's download: credits each frame the visitor wrote since the last
/// call (frame by frame, so that credit goes back in the same steps as without batches), then
/// takes the next event and every one already queued behind it, so that a visitor on a thread of
/// its own makes one round trip to the relay's thread per batch, not per frame.
asio::awaitable<std::vector<StreamEvent>> take_events(std::shared_ptr<Pipe> pipe, std::vector<std::size_t> written) {
  for (std::size_t n : written) consumed(*pipe, n);
  std::vector<StreamEvent> events;
  events.push_back(co_await next_event(pipe));
  while (events.back().kind == StreamEvent::Kind::kData && !pipe->inbox.empty()) {
    events.push_back(co_await next_event(pipe));
  }
  co_return events;
}

asio::awaitable<void> visitor_down(std::shared_ptr<Visitor> v, std::shared_ptr<Pipe> pipe, RelaySide relay) {
  std::vector<std::size_t> written;  // sizes of the frames written since the last batch
  for (;;) {
    auto events = co_await relay.run(take_events(pipe, std::exchange(written, {})));
    for (auto& event : events) {
      switch (event.kind) {
        case StreamEvent::Kind::kData: {
          const std::size_t n = event.payload().size();
          v->response.feed(event.payload());
          auto [ec, sent] = co_await asio::async_write(v->socket, asio::buffer(event.payload()), kTuple);
          if (ec) {
            v->reset = true;
            relay.post([pipe] { send_reset(*pipe); });
            abort_socket(v->socket);
            co_return;
          }
          v->bytes_out += n;
          written.push_back(n);
          break;
        }
        case StreamEvent::Kind::kFin: {
          boost::system::error_code ec;
          v->socket.shutdown(tcp::socket::shutdown_send, ec);
          break;
        }
        case StreamEvent::Kind::kReset:
          // The owner aborted: the visitor must see an abort too, never a clean end.
          v->reset = true;
          abort_socket(v->socket);
          co_return;
        case StreamEvent::Kind::kDone:
          co_return;
        case StreamEvent::Kind::kDatagram:
          break;
      }
    }
  }
}

asio::awaitable<void> visit(std::shared_ptr<Visitor> v, std::shared_ptr<Pipe> pipe, RelaySide relay) {
  co_await (visitor_up(v, pipe, relay) && visitor_down(v, pipe, relay));
  if (v->socket.is_open()) {
    boost::system::error_code ignored;
    v->socket.close(ignored);
  }
}

}  // namespace

Result<std::shared_ptr<Tunnel>> FakeRelay::Impl::open_tunnel() {
  auto tunnel = std::make_shared<Tunnel>(io.get_executor());
  // TCP and UDP share one port number; a UDP port that happens to be taken means another try.
  for (int attempt = 0; attempt < 20; ++attempt) {
    boost::system::error_code ec;
    tcp::acceptor acceptor(io);
    tcp::endpoint where(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(where.protocol(), ec);
    if (!ec) acceptor.bind(where, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error("Could not open a visitor port: " + ec.message());
    const auto port_number = acceptor.local_endpoint().port();
    udp::socket socket(io);
    socket.open(udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), port_number), ec);
    if (ec) continue;
    tunnel->acceptor = std::move(acceptor);
    tunnel->udp_socket = std::move(socket);
    tunnel->port = port_number;
    tunnel->id = "t" + std::to_string(++next_tunnel);
    asio::co_spawn(io, visitor_accept_loop(tunnel), asio::detached);
    asio::co_spawn(io, udp_loop(tunnel), asio::detached);
    asio::co_spawn(io, udp_sweep(tunnel), asio::detached);
    return tunnel;
  }
  return Error("Could not open a visitor port: no port free for both TCP and UDP");
}

void FakeRelay::Impl::remove_tunnel(const std::shared_ptr<Tunnel>& tunnel, const std::string& joiner_reason) {
  if (tunnel->removed) return;
  tunnel->removed = true;
  boost::system::error_code ec;
  tunnel->acceptor.close(ec);
  tunnel->udp_socket.close(ec);
  tunnel->sweep.cancel();
  for (auto& [peer, flow] : std::map(tunnel->flows)) send_reset(*flow->pipe);
  tunnel->flows.clear();
  if (!joiner_reason.empty()) {
    for (int id : joined) {
      auto it = links.find(id);
      if (it == links.end()) continue;
      auto& link = it->second;
      if (link->role == Role::kJoiner && link->tunnel_id == tunnel->id && !link->down()) {
        link->send_text(dump({{"type", "bye"}, {"reason", joiner_reason}}));
      }
    }
  }
  tunnels.erase(tunnel->id);
}

asio::awaitable<void> FakeRelay::Impl::visitor_accept_loop(std::shared_ptr<Tunnel> tunnel) {
  while (!tunnel->removed) {
    auto [ec, socket] = co_await tunnel->acceptor.async_accept(visitor_context(), kTuple);
    if (ec) {
      if (tunnel->removed || !tunnel->acceptor.is_open()) co_return;
      continue;
    }
    asio::co_spawn(io, serve_visitor(tunnel, std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> FakeRelay::Impl::serve_visitor(std::shared_ptr<Tunnel> tunnel, tcp::socket socket) {
  auto owner = tunnel->owner.lock();
  if (!owner || owner->down()) {
    note(0, "visitor refused: " + tunnel->id + " is offline");
    abort_socket(socket);
    co_return;
  }
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  const std::string remote_text = ec ? std::string("127.0.0.1:0") : address_text(remote);
  const std::string ip = ec ? std::string("127.0.0.1") : remote.address().to_string();
  socket.set_option(tcp::no_delay(true), ec);
  auto visitor = std::make_shared<Visitor>(std::move(socket));
  auto pipe = owner->open_pipe({"tcp", remote_text});
  const std::string key = "c" + std::to_string(++next_visitor);
  const bool report = options.report_visitors;
  const bool tcp_mode = tunnel->mode == "tcp";
  const auto started = Clock::now();
  if (report && tcp_mode) {
    owner->send_text(dump({{"type", "connection"}, {"event", "open"}, {"key", key}, {"protocol", "tcp"}, {"ip", ip}}));
  }

  const bool own_loop = visitor->socket.get_executor() != io.get_executor();
  // Named first: a braced temporary in the co_await's expression is destroyed twice (docs/coroutines.md).
  auto visiting = visit(visitor, pipe, own_loop ? RelaySide{io.get_executor()} : RelaySide{});
  if (own_loop) {
    co_await asio::co_spawn(visitor->socket.get_executor(), std::move(visiting), asio::use_awaitable);
  } else {
    co_await std::move(visiting);
  }

  const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  if (!report || owner->down()) co_return;
  if (tcp_mode) {
    owner->send_text(dump({{"type", "connection"},
                           {"event", "close"},
                           {"key", key},
                           {"protocol", "tcp"},
                           {"ip", ip},
                           {"bytesIn", visitor->bytes_in},
                           {"bytesOut", visitor->bytes_out},
                           {"duration", duration},
                           {"reason", visitor->reset ? "reset" : "closed"}}));
    co_return;
  }
  auto request = visitor->request.words();
  if (request.size() < 2) co_return;  // nothing that looked like HTTP
  auto response = visitor->response.words();
  int status = response.size() >= 2 ? std::atoi(response[1].c_str()) : 0;
  owner->send_text(dump({{"type", "request"},
                         {"kind", status == 101 ? "ws" : "http"},
                         {"method", request[0]},
                         {"path", request[1]},
                         {"status", status},
                         {"duration", duration},
                         {"ip", ip},
                         {"flags", json::array()}}));
}

asio::awaitable<void> FakeRelay::Impl::udp_loop(std::shared_ptr<Tunnel> tunnel) {
  // The datagram buffer is made when the first datagram comes: most tunnels never get one, and
  // 64 KiB filled in for each of thousands of tunnels was most of a many-tunnel start-up's work.
  std::string buffer;
  while (!tunnel->removed) {
    auto [waited] = co_await tunnel->udp_socket.async_wait(udp::socket::wait_read, kTuple);
    boost::system::error_code ec = waited;
    std::size_t n = 0;
    udp::endpoint peer;
    if (!waited) {
      if (buffer.empty()) buffer.resize(65536);
      std::tie(ec, n) = co_await tunnel->udp_socket.async_receive_from(asio::buffer(buffer), peer, kTuple);
    }
    if (ec) {
      if (tunnel->removed || !tunnel->udp_socket.is_open()) co_return;
      continue;
    }
    auto owner = tunnel->owner.lock();
    if (!owner || owner->down()) continue;
    auto& flow = tunnel->flows[peer];
    if (!flow || flow->pipe->reset || flow->pipe->link.lock() != owner) {
      flow = std::make_shared<UdpFlow>();
      flow->pipe = owner->open_pipe({"udp", address_text(peer)});
      asio::co_spawn(io, udp_flow(tunnel, peer, flow), asio::detached);
    }
    flow->last_active = Clock::now();
    send_datagram(*flow->pipe, std::string_view(buffer).substr(0, n));
  }
}

asio::awaitable<void> FakeRelay::Impl::udp_flow(std::shared_ptr<Tunnel> tunnel, udp::endpoint peer,
                                                std::shared_ptr<UdpFlow> flow) {
  for (;;) {
    auto event = co_await next_event(flow->pipe);
    if (event.kind == StreamEvent::Kind::kReset || event.kind == StreamEvent::Kind::kDone) break;
    if (event.kind == StreamEvent::Kind::kFin) {
      send_close(*flow->pipe);
      continue;
    }
    if (event.kind != StreamEvent::Kind::kDatagram || tunnel->removed) continue;
    flow->last_active = Clock::now();
    co_await tunnel->udp_socket.async_send_to(asio::buffer(event.payload()), peer, kTuple);
  }
  if (auto it = tunnel->flows.find(peer); it != tunnel->flows.end() && it->second == flow) tunnel->flows.erase(it);
}

asio::awaitable<void> FakeRelay::Impl::udp_sweep(std::shared_ptr<Tunnel> tunnel) {
  const auto period = std::max<std::chrono::milliseconds>(options.udp_idle / 4, std::chrono::milliseconds(10));
  while (!tunnel->removed) {
    tunnel->sweep.expires_after(period);
    co_await tunnel->sweep.async_wait(kTuple);
    const auto now = Clock::now();
    for (auto& [peer, flow] : std::map(tunnel->flows)) {
      if (now - flow->last_active >= options.udp_idle) send_reset(*flow->pipe);
    }
  }
}

void FakeRelay::Impl::bridge(Link& joiner, std::shared_ptr<Pipe> pipe) {
  auto tunnel = find_tunnel(joiner.tunnel_id);
  auto owner = tunnel ? tunnel->owner.lock() : nullptr;
  if (!owner || owner->down()) {
    note(joiner.id(), "joiner stream " + std::to_string(pipe->id) + " refused: owner offline");
    send_reset(*pipe);
    return;
  }
  OpenPayload meta = pipe->meta;
  if (meta.remote.empty()) meta.remote = joiner.peer;
  auto toward_owner = owner->open_pipe(meta);
  asio::co_spawn(io, pump(pipe, toward_owner), asio::detached);
  asio::co_spawn(io, pump(toward_owner, pipe), asio::detached);
}

asio::awaitable<void> FakeRelay::Impl::pump(std::shared_ptr<Pipe> from, std::shared_ptr<Pipe> to) {
  for (;;) {
    auto event = co_await next_event(from);
    switch (event.kind) {
      case StreamEvent::Kind::kData: {
        const std::size_t n = event.payload().size();
        // The received frame goes on as it is, with the other side's stream id in its header;
        // an oversized one (the client broke the 64 KiB rule) is cut up instead.
        const bool sent = n <= kMaxDataChunk ? co_await send_data_frame(to, std::move(event.bytes))
                                             : co_await send_data(to, std::string(event.payload()));
        if (!sent) {
          send_reset(*from);
          co_return;
        }
        consumed(*from, n);
        break;
      }
      case StreamEvent::Kind::kFin:
        send_close(*to);
        break;
      case StreamEvent::Kind::kDatagram:
        send_datagram(*to, event.payload());
        break;
      case StreamEvent::Kind::kReset:
        send_reset(*to);
        co_return;
      case StreamEvent::Kind::kDone:
        co_return;
    }
  }
}

}  // namespace vardune::fake

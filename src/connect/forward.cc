#include "connect/forward.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <vector>

#include "base/as_tuple.h"
#include "base/bytes.h"
#include "base/runtime.h"
#include "base/system/allocator.h"
#include "base/task.h"
#include "spec/spec.h"
#include "tcp/forward.h"

namespace vardune::connect {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

/// Receive buffer: the largest UDP payload over IPv4 and IPv6 alike.
constexpr std::size_t kReceiveBuffer = 65535;
// Datagrams up to this size are copied out of the receive buffer; larger ones take it along.
constexpr std::size_t kCopyDatagramBelow = 2048;
// The shared socket's buffers: room for a burst while the relay connection is busy.
constexpr int kSocketBuffer = 4 << 20;

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

bool coin_flip() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}

}  // namespace

std::string peer_text(const asio::ip::address& address, unsigned short port) {
  if (address.is_v4()) return address.to_v4().to_string() + ":" + std::to_string(port);
  auto v6 = address.to_v6();
  const unsigned long scope = v6.scope_id();
  v6.scope_id(0);  // the scope goes in as a number, never as an interface name
  std::string text = "[" + v6.to_string();
  if (scope != 0) text += "%" + std::to_string(scope);
  return text + "]:" + std::to_string(port);
}

namespace {

asio::awaitable<void> held_connection_task(tcp::socket local, tcp::endpoint peer, std::shared_ptr<mux::Mux> mux,
                                           system::SocketSlot /*held while the stream lives*/) {
  co_await tcp_connection_task(std::move(local), peer, std::move(mux));
}

}  // namespace

asio::awaitable<void> accept_tcp_task(tcp::acceptor listener, std::shared_ptr<MuxSlot> slot) {
  const auto executor = base_executor(co_await asio::this_coro::executor);
  for (;;) {
    system::SocketSlot socket_slot(executor);  // before the accept, which makes the socket's record
    auto [ec, local] = co_await listener.async_accept(kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    // Whatever becomes of the connection from here (no stream for it, the program ending), its
    // client must not take the end for a complete answer.
    vardune::tcp::reset_when_dropped(local);
    boost::system::error_code ignored;
    local.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<mux::Mux> mux = slot->get();
    if (!mux) {
      // No relay connection right now (it is being joined again): nothing can be forwarded.
      vardune::tcp::reset_connection(local);
      continue;
    }
    const tcp::endpoint peer = local.remote_endpoint(ignored);
    (void)spawn(executor, held_connection_task(std::move(local), peer, std::move(mux), std::move(socket_slot)));
  }
}

asio::awaitable<void> tcp_connection_task(tcp::socket local, tcp::endpoint peer, std::shared_ptr<mux::Mux> mux) {
  // Named first: a braced temporary in the co_await's expression is destroyed twice (docs/coroutines.md).
  mux::OpenMeta meta{"tcp", peer_text(peer.address(), peer.port())};
  Result<mux::Stream> stream = co_await mux->open_stream(std::move(meta));
  mux.reset();  // the stream holds the connection from here on
  if (!stream) {
    vardune::tcp::reset_connection(local);
    co_return;
  }
  const spec::Shaping unshaped;
  co_await vardune::tcp::bridge_tcp_stream(std::move(local), std::move(*stream), unshaped);
}

asio::awaitable<void> udp_flow_task(udp::endpoint peer, mux::StreamReader reader, std::shared_ptr<FlowActivity> activity,
                                    std::shared_ptr<udp::socket> socket, std::shared_ptr<FlowTable> table) {
  for (;;) {
    auto received = co_await reader.recv();
    if (!received) co_return;  // cancelled: the flow's task was aborted
    mux::StreamEvent& event = *received;
    switch (event.kind) {
      case mux::StreamEvent::Kind::kData:
        continue;  // a flow carries datagrams only
      case mux::StreamEvent::Kind::kDatagram: {
        activity->touch(FlowClock::now());
        // The socket never blocks (the relay task reads it without waiting): a full send buffer
        // is waited out, not taken as a reason to lose the datagram. Other errors lose it.
        boost::system::error_code ec;
        socket->send_to(asio::buffer(event.bytes.data(), event.bytes.size()), peer, 0, ec);
        while (would_block(ec)) {
          auto [wait_ec] = co_await socket->async_wait(udp::socket::wait_write, kTuple);
          ec = wait_ec;
          if (!ec) socket->send_to(asio::buffer(event.bytes.data(), event.bytes.size()), peer, 0, ec);
        }
        continue;
      }
      case mux::StreamEvent::Kind::kFin:
      case mux::StreamEvent::Kind::kReset:
        table->remove(peer, activity.get());
        co_return;
    }
  }
}

namespace {

struct Relay {
  std::shared_ptr<udp::socket> socket;
  std::shared_ptr<MuxSlot> slot;
  std::shared_ptr<FlowTable> table;
  asio::any_io_executor executor;

  asio::awaitable<void> datagram(Bytes bytes, const udp::endpoint& peer) {
    if (auto writer = table->touch(peer, FlowClock::now())) {
      (void)co_await writer->send_datagram_owned(std::move(bytes));
      co_return;
    }
    std::shared_ptr<mux::Mux> mux = slot->get();
    if (!mux) co_return;
    // The relay waits for the stream: no other datagram is read meanwhile, so a peer's second
    // datagram can never open a second flow.
    mux::OpenMeta meta{"udp", peer_text(peer.address(), peer.port())};
    Result<mux::Stream> stream = co_await mux->open_stream(std::move(meta));
    if (!stream) co_return;
    auto activity = std::make_shared<FlowActivity>(FlowClock::now());
    mux::StreamWriter writer = stream->writer;
    FlowTable::Flow flow{writer, activity};
    table->insert(peer, std::move(flow));
    (void)spawn(executor, udp_flow_task(peer, std::move(stream->reader), activity, socket, table));
    (void)co_await writer.send_datagram_owned(std::move(bytes));
  }

  asio::awaitable<void> sweep(FlowClock::duration limit) {
    std::vector<FlowTable::Flow> idle = table->sweep(FlowClock::now(), limit);
    for (auto& flow : idle) co_await flow.writer.close();
  }
};

}  // namespace

asio::awaitable<void> udp_relay_task(udp::socket socket_in, std::shared_ptr<MuxSlot> slot, FlowTimings timings) {
  const auto strand = co_await asio::this_coro::executor;
  Relay relay{std::make_shared<udp::socket>(std::move(socket_in)), std::move(slot), std::make_shared<FlowTable>(),
              base_executor(strand)};
  // Reads are attempted without blocking once the socket is readable: waiting for readiness can
  // lose a race against the sweep timer without losing a datagram. The flow tasks send on the
  // same socket, so it must never block them either.
  boost::system::error_code ec;
  relay.socket->non_blocking(true, ec);
  relay.socket->set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  relay.socket->set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
  // Taken while datagrams are waiting, let go while the socket is quiet.
  Bytes buffer;
  asio::steady_timer timer(strand);
  auto next_sweep = asio::steady_timer::clock_type::now();  // the first sweep comes at once

  for (;;) {
    // Neither a due sweep nor a waiting datagram is preferred.
    const bool sweep_due = asio::steady_timer::clock_type::now() >= next_sweep;
    if (sweep_due && coin_flip()) {
      next_sweep += timings.sweep_period;
      co_await relay.sweep(timings.idle_limit);
    } else {
      udp::endpoint peer;
      if (buffer.tailroom() < kReceiveBuffer) buffer = Bytes::with_room(kReceiveBuffer);
      const std::size_t n = relay.socket->receive_from(asio::buffer(buffer.tail(), kReceiveBuffer), peer, 0, ec);
      if (!ec) {
        Bytes datagram;
        if (n <= kCopyDatagramBelow) {
          datagram = Bytes::copy_of(std::string_view(buffer.tail(), n));
        } else {
          buffer.commit(n);
          datagram = std::exchange(buffer, Bytes());
        }
        co_await relay.datagram(std::move(datagram), peer);
      } else if (would_block(ec)) {
        buffer = Bytes();
        if (sweep_due) {
          next_sweep += timings.sweep_period;
          co_await relay.sweep(timings.idle_limit);
        } else {
          timer.expires_at(next_sweep);
          // The loser of this race is cancelled once per datagram; neither side throws for it.
          auto woke = co_await (relay.socket->async_wait(udp::socket::wait_read, kTuple) || timer.async_wait(kTuple));
          const auto why = woke.index() == 0 ? std::get<0>(std::get<0>(woke)) : std::get<0>(std::get<1>(woke));
          if (why == asio::error::operation_aborted) co_return;  // the task was aborted
        }
      }
      // Any other receive error drops that datagram.
    }
  }
}

}  // namespace vardune::connect

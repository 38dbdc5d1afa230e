#include "tcp/forward.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "base/as_tuple.h"
#include "base/bytes.h"
#include "base/system/allocator.h"
#include "base/task.h"
#include "mux/write_now.h"
#include "platform/socket_reset.h"
#include "shape/shaper.h"

namespace vardune::tcp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using TcpSocket = asio::ip::tcp::socket;
using UdpSocket = asio::ip::udp::socket;
using mux::StreamEvent;
using shape::Clock;
using spec::Shaping;

namespace {

// What one read from a TLS target may give: one TLS record's worth.
constexpr std::size_t kTlsRead = 16384;
// Stream chunks that arrived meanwhile and leave in one write to the local connection.
constexpr std::size_t kGather = 16;
// Datagrams and local reads up to this size are copied out of the buffer they were read into;
// larger ones take it along.
constexpr std::size_t kCopyBelow = 2048;
// Socket buffers of a datagram relay: room for a burst while the relay connection is busy.
constexpr int kDatagramSocketBuffer = 4 << 20;

TcpSocket& tcp_of(TcpSocket& s) { return s; }
TcpSocket& tcp_of(tls::TlsStream& s) { return s.next_layer(); }

// Orderly end of our data towards the local program. For TLS this is a TCP half-close without
// close_notify: a TLS shutdown would need a read of its own while the other direction reads.
// The local program has all of our data from here on: closing the connection later, even as the
// program exits, must not throw away what it has not read yet, so the close is no longer a reset.
template <class Local>
void shutdown_send(Local& local) {
  boost::system::error_code ignored;
  tcp_of(local).shutdown(asio::socket_base::shutdown_send, ignored);
  if (tcp_of(local).is_open()) platform::set_reset_on_close(tcp_of(local).native_handle(), false);
}

template <class Local>
void abort_local(Local& local) {
  reset_connection(tcp_of(local));
}

// Only an orderly end counts as the end of the data. A TLS target that drops its TCP connection
// without close_notify may have cut its answer short: that is a read error, and resets the
// stream, so the visitor never takes a truncated body for a whole one.
bool is_end_of_input(const boost::system::error_code& ec) { return ec == asio::error::eof; }

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Writes every buffer, in as few system calls as the connection takes.
template <class Stream, class Buffers>
auto write_all(Stream& stream, const Buffers& buffers) {
  return asio::async_write(stream, buffers, mux::kWholeWrite, kTuple);
}

// What was just read into `buffer`: small reads are copied out so that the buffer serves the
// next one (or goes back to the pool at once), large ones take the buffer along.
Bytes take_read(Bytes& buffer, std::size_t n) {
  if (n <= kCopyBelow) return Bytes::copy_of(std::string_view(buffer.tail(), n));
  buffer.commit(n);
  return std::exchange(buffer, Bytes());
}

// One read from the local connection, into a buffer with room for the frame headers in front.
struct LocalRead {
  boost::system::error_code ec;
  Bytes bytes;
};

// A TCP connection is waited on without a buffer: an idle connection holds none, and the buffer
// is taken only once there is something to read. A read that did not fill the buffer emptied
// the connection, so the next one waits first instead of spending a call on being told to wait
// (the wait re-checks readiness, so bytes that came in between are not missed).
// A small read (a request, an answer) is copied out and its large buffer goes back to the pool
// at once for the next read: a steady flow of small messages then keeps one buffer busy, not a
// handful that the pool's trim would hand back to the system and map again each second (each
// unmap stalls the worker while every core that ran the process flushes its address cache).
asio::awaitable<LocalRead> read_local(TcpSocket& local, bool& emptied) {
  for (;;) {
    if (!emptied) {
      LocalRead got{{}, Bytes::with_room(kReadBuffer)};
      const std::size_t n = local.read_some(asio::buffer(got.bytes.tail(), kReadBuffer), got.ec);
      if (!would_block(got.ec)) {
        emptied = n < kReadBuffer;
        got.bytes = n == 0 ? Bytes() : take_read(got.bytes, n);
        co_return got;
      }
    }
    emptied = false;
    auto [ec] = co_await local.async_wait(TcpSocket::wait_read, kTuple);
    if (ec) co_return LocalRead{ec, {}};
  }
}

// A TLS session may hold decrypted bytes that the socket no longer shows as readable: it is read
// the ordinary way, into a buffer of one record's size.
asio::awaitable<LocalRead> read_local(tls::TlsStream& local, bool& /*emptied*/) {
  LocalRead got{{}, Bytes::with_room(kTlsRead)};
  auto [ec, n] = co_await local.async_read_some(asio::buffer(got.bytes.tail(), kTlsRead), kTuple);
  got.ec = ec;
  got.bytes.commit(n);
  co_return got;
}

// Reads and writes without waiting on the TCP connection itself; asio keeps waiting where it
// has to.
void prepare_local(TcpSocket& local) {
  reset_when_dropped(local);
  boost::system::error_code ignored;
  local.non_blocking(true, ignored);
}
void prepare_local(tls::TlsStream& local) { reset_when_dropped(local.next_layer()); }

// ---- Plain copy --------------------------------------------------------------------------

template <class Local>
asio::awaitable<void> copy_local_to_stream(Local& local, mux::StreamWriter writer) {
  bool emptied = false;
  for (;;) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (cancelled(state)) co_return;
    LocalRead got = co_await read_local(local, emptied);
    if (!got.bytes.empty()) {
      Status sent = co_await writer.send_owned(std::move(got.bytes));
      if (!sent) co_return;
    }
    if (is_end_of_input(got.ec)) {
      co_await writer.close();
      co_return;
    }
    if (got.ec) {
      writer.reset();
      co_return;
    }
  }
}

template <class Local>
asio::awaitable<void> copy_stream_to_local(Local& local, mux::StreamReader& reader) {
  std::vector<Bytes> batch;
  std::vector<asio::const_buffer> buffers;
  std::optional<StreamEvent> next;  // taken while gathering, handled after the write
  for (;;) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (cancelled(state)) co_return;
    StreamEvent event;
    if (next) {
      event = std::move(*next);
      next.reset();
    } else {
      auto received = co_await reader.recv();
      if (!received) co_return;  // cancelled: the bridge is ending
      event = std::move(*received);
    }
    switch (event.kind) {
      case StreamEvent::Kind::kData: {
        batch.push_back(std::move(event.bytes));
        // Whatever else has arrived goes along in the same write.
        while (batch.size() < kGather && !next) {
          next = reader.try_recv();
          if (!next) break;
          if (next->kind == StreamEvent::Kind::kData) {
            batch.push_back(std::move(next->bytes));
            next.reset();
          }
        }
        buffers.clear();
        for (const auto& b : batch) buffers.push_back(asio::buffer(b.data(), b.size()));
        const auto ec = co_await mux::write_now_or_wait(local, buffers);
        batch.clear();
        if (ec) co_return;
        break;
      }
      case StreamEvent::Kind::kDatagram:
        break;
      case StreamEvent::Kind::kFin:
        shutdown_send(local);
        co_return;
      case StreamEvent::Kind::kReset:
        abort_local(local);
        co_return;
    }
  }
}

// ---- Shaped copy: four stages joined by two shaping queues ---------------------------------

template <class Local>
asio::awaitable<void> read_local_into(Local& local, Sender<shape::ShapedChunk> queue, bool& read_failed) {
  bool emptied = false;
  for (;;) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (cancelled(state)) co_return;
    LocalRead got = co_await read_local(local, emptied);
    if (!got.bytes.empty()) {
      // Named first: a braced temporary in the co_await's expression is destroyed twice (docs/coroutines.md).
      shape::ShapedChunk chunk{Clock::now(), std::move(got.bytes)};
      const bool queued = co_await queue.send(std::move(chunk));
      if (!queued) co_return;
    }
    if (is_end_of_input(got.ec)) co_return;
    if (got.ec) {
      read_failed = true;
      co_return;
    }
  }
}

template <class Local>
asio::awaitable<void> read_stream_into(Local& local, mux::StreamReader& reader, Sender<shape::ShapedChunk> queue) {
  for (;;) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (cancelled(state)) co_return;
    auto received = co_await reader.recv();
    if (!received) co_return;  // cancelled: the bridge is ending
    StreamEvent& event = *received;
    switch (event.kind) {
      case StreamEvent::Kind::kData: {
        shape::ShapedChunk chunk{Clock::now(), std::move(event.bytes)};
        const bool queued = co_await queue.send(std::move(chunk));
        if (!queued) co_return;
        break;
      }
      case StreamEvent::Kind::kDatagram:
        break;
      case StreamEvent::Kind::kFin:
        co_return;
      case StreamEvent::Kind::kReset:
        // What is still queued for an aborted stream is not worth delivering.
        abort_local(local);
        co_return;
    }
  }
}

asio::awaitable<void> release_to_stream(shape::ShapeConsumer queue, mux::StreamWriter writer, const spec::Shaping& shaping,
                                        const bool& read_failed) {
  bool exhausted = false;
  bool sending = true;
  while (sending && !exhausted) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (cancelled(state)) break;
    std::optional<Bytes> bytes = co_await shape::shaper_task(queue, shaping, true);
    if (bytes) {
      Status sent = co_await writer.send_owned(std::move(*bytes));
      sending = sent.ok();
    } else {
      exhausted = true;
    }
  }
  if (exhausted && read_failed) {
    writer.reset();
  } else if (!writer.is_reset()) {
    co_await writer.close();
  }
}

// Our data ends in order only when the queue has run dry after the peer's CLOSE: a bridge
// ended from outside (the queue then closes too) or a failed write leaves the connection to be
// reset when it is closed.
template <class Local>
asio::awaitable<void> release_to_local(Local& local, shape::ShapeConsumer queue, const spec::Shaping& shaping) {
  for (;;) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (cancelled(state)) co_return;
    std::optional<Bytes> bytes = co_await shape::shaper_task(queue, shaping, true);
    if (cancelled(state)) co_return;
    if (!bytes) break;
    auto [ec, n] = co_await write_all(local, asio::buffer(bytes->data(), bytes->size()));
    if (ec) co_return;
  }
  shutdown_send(local);
}

// However the stream ends without an orderly close (a RESET from the peer, the relay connection
// lost, an overrun, this side's own reset after a local failure), the local connection goes at
// once, whatever the bridge is waiting on: a local program that has stopped reading would
// otherwise hold a write, and with it the connection, for as long as it does not read.
template <class Local>
asio::awaitable<void> abort_on_reset(Local& local, const mux::StreamWriter& writer) {
  // False when the copy ended first in order: the local connection then ends with a FIN.
  const bool reset = co_await writer.until_reset();
  if (reset) abort_local(local);
}

template <class Local>
asio::awaitable<void> bridge(Local local, mux::Stream stream, spec::Shaping shaping) {
  prepare_local(local);
  if (shaping.is_none()) {
    co_await ((copy_local_to_stream(local, stream.writer) && copy_stream_to_local(local, stream.reader)) ||
              abort_on_reset(local, stream.writer));
  } else {
    auto up = shape::shape_queue();
    auto down = shape::shape_queue();
    bool read_failed = false;
    co_await ((read_local_into(local, std::move(up.first), read_failed) &&
               read_stream_into(local, stream.reader, std::move(down.first)) &&
               release_to_stream(std::move(up.second), stream.writer, shaping, read_failed) &&
               release_to_local(local, std::move(down.second), shaping)) ||
              abort_on_reset(local, stream.writer));
  }
  boost::system::error_code ignored;
  tcp_of(local).close(ignored);
}

// ---- Datagrams ---------------------------------------------------------------------------

bool lost(const spec::Shaping& shaping) { return shaping.loss > 0.0 && shape::random_unit() < shaping.loss; }

void offer(Sender<shape::ShapedChunk>& queue, Bytes bytes) {
  shape::ShapedChunk chunk{Clock::now(), std::move(bytes)};
  (void)queue.try_send(chunk);  // full or closed: the datagram is dropped, never waited for
}


// Sends one datagram on the connected socket, waiting while its send buffer is full rather than
// dropping it; any other failure loses the datagram.
asio::awaitable<void> send_to(UdpSocket& socket, const Bytes& datagram) {
  for (;;) {
    boost::system::error_code ec;
    socket.send(asio::buffer(datagram.data(), datagram.size()), 0, ec);
    if (!would_block(ec)) co_return;
    auto [wait_ec] = co_await socket.async_wait(UdpSocket::wait_write, kTuple);
    if (wait_ec) co_return;
  }
}

// Moves datagrams between the local socket and the stream until either side ends or neither has
// carried anything for `idle`. Unshaped, each datagram goes straight on (waiting only for room
// in the relay connection's queue or the socket's buffer); shaped, it is offered to the stage's
// queue and dropped when that is full.
struct Pump {
  UdpSocket& socket;
  mux::StreamReader& reader;
  mux::StreamWriter& writer;
  std::optional<Sender<shape::ShapedChunk>> up;
  std::optional<Sender<shape::ShapedChunk>> down;
  const spec::Shaping& shaping;
  std::chrono::milliseconds idle;
  Clock::time_point last_activity = Clock::now();

  asio::awaitable<bool> to_stream(Bytes datagram) {
    if (up) {
      if (!lost(shaping)) offer(*up, std::move(datagram));
      co_return true;
    }
    Status sent = co_await writer.send_datagram_owned(std::move(datagram));
    co_return sent.ok();
  }

  asio::awaitable<void> to_local(Bytes datagram) {
    if (down) {
      if (!lost(shaping)) offer(*down, std::move(datagram));
      co_return;
    }
    co_await send_to(socket, datagram);
  }

  // Reads every datagram the socket holds before it waits again; a buffer is held only while
  // there is something to read.
  asio::awaitable<void> from_local() {
    Bytes buffer;
    for (;;) {
      const auto state = co_await asio::this_coro::cancellation_state;
      if (cancelled(state)) co_return;
      if (buffer.tailroom() < kDatagramBuffer) buffer = Bytes::with_room(kDatagramBuffer);
      boost::system::error_code ec;
      const std::size_t n = socket.receive(asio::buffer(buffer.tail(), kDatagramBuffer), 0, ec);
      if (would_block(ec)) {
        buffer = Bytes();
        auto [wait_ec] = co_await socket.async_wait(UdpSocket::wait_read, kTuple);
        if (wait_ec) co_return;
      } else if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        co_return;
      } else {
        // A receive error (the target's port closed, say) is an event like a datagram: the
        // idle deadline starts again after it.
        last_activity = Clock::now();
        if (!ec) {
          const bool going = co_await to_stream(take_read(buffer, n));
          if (!going) co_return;
        }
      }
    }
  }

  asio::awaitable<void> from_stream() {
    for (;;) {
      const auto state = co_await asio::this_coro::cancellation_state;
      if (cancelled(state)) co_return;
      auto received = co_await reader.recv();
      if (!received) co_return;  // cancelled: another side ended the pump
      StreamEvent& event = *received;
      last_activity = Clock::now();
      switch (event.kind) {
        case StreamEvent::Kind::kDatagram:
          co_await to_local(std::move(event.bytes));
          break;
        case StreamEvent::Kind::kData:
          break;
        case StreamEvent::Kind::kFin:
        case StreamEvent::Kind::kReset:
          co_return;
      }
    }
  }

  asio::awaitable<void> until_idle() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      const auto state = co_await asio::this_coro::cancellation_state;
      if (cancelled(state)) co_return;
      const auto deadline = last_activity + idle;
      if (Clock::now() >= deadline) co_return;
      timer.expires_at(deadline);
      auto [ec] = co_await timer.async_wait(kTuple);
      if (ec) co_return;  // cancelled: another side ended the pump
    }
  }

  asio::awaitable<void> run() {
    co_await (from_local() || from_stream() || until_idle());
    // Ending the pump closes both queues: the stages release what is queued, then end.
    up.reset();
    down.reset();
  }
};

asio::awaitable<void> send_to_local(UdpSocket& socket, shape::ShapeConsumer queue, const spec::Shaping& shaping) {
  bool going = true;
  while (going) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (cancelled(state)) break;
    std::optional<Bytes> bytes = co_await shape::shaper_task(queue, shaping, false);
    if (bytes) {
      co_await send_to(socket, *bytes);  // a failed send loses the datagram
    } else {
      going = false;
    }
  }
}

asio::awaitable<void> send_to_stream(mux::StreamWriter& writer, shape::ShapeConsumer queue, const spec::Shaping& shaping) {
  bool going = true;
  while (going) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (cancelled(state)) break;
    std::optional<Bytes> bytes = co_await shape::shaper_task(queue, shaping, false);
    if (bytes) {
      Status sent = co_await writer.send_datagram_owned(std::move(*bytes));
      going = sent.ok();
    } else {
      going = false;
    }
  }
}

asio::awaitable<void> relay_datagrams(asio::ip::tcp::endpoint target, mux::Stream stream, spec::Shaping shaping,
                                      std::chrono::milliseconds idle) {
  const asio::ip::udp::endpoint peer(target.address(), target.port());
  UdpSocket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  const auto any = peer.address().is_v6() ? asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0)
                                          : asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0);
  socket.open(any.protocol(), ec);
  if (!ec) socket.bind(any, ec);
  if (!ec) socket.connect(peer, ec);
  if (ec) co_return;  // releasing the unfinished stream sends RESET
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(kDatagramSocketBuffer), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(kDatagramSocketBuffer), ignored);
  socket.non_blocking(true, ignored);

  if (shaping.is_none()) {
    Pump pump{socket, stream.reader, stream.writer, std::nullopt, std::nullopt, shaping, idle};
    co_await pump.run();
  } else {
    auto up = shape::shape_queue();
    auto down = shape::shape_queue();
    Pump pump{socket, stream.reader, stream.writer, std::move(up.first), std::move(down.first), shaping, idle};
    co_await (pump.run() && send_to_local(socket, std::move(down.second), shaping) &&
              send_to_stream(stream.writer, std::move(up.second), shaping));
  }
  co_await stream.writer.close();
}

// Result<TlsStream> has no default value, which racing needs.
asio::awaitable<std::optional<Result<tls::TlsStream>>> tls_handshake(TcpSocket socket, std::string host) {
  co_return co_await tls::connect(std::move(socket), std::move(host));
}

}  // namespace

// Pending reads and writes on the connection end with an error: cancelled first, since a close
// alone did not always end a write that waited for room under wine.
void reset_connection(TcpSocket& local) {
  boost::system::error_code ignored;
  if (!local.is_open()) return;
  local.cancel(ignored);
  platform::set_reset_on_close(local.native_handle(), true);
  local.close(ignored);
}

void reset_when_dropped(TcpSocket& local) {
  if (local.is_open()) platform::set_reset_on_close(local.native_handle(), true);
}

asio::awaitable<void> bridge_tcp_stream(TcpSocket local, mux::Stream stream, spec::Shaping shaping) {
  co_await bridge(std::move(local), std::move(stream), std::move(shaping));
}

asio::awaitable<void> bridge_tcp_stream(tls::TlsStream local, mux::Stream stream, spec::Shaping shaping) {
  co_await bridge(std::move(local), std::move(stream), std::move(shaping));
}

asio::awaitable<void> serve_stream(mux::Stream stream, mux::OpenMeta meta, spec::TargetAddr target, spec::Shaping shaping,
                                   ForwardOptions options) {
  const system::SocketSlot slot(co_await asio::this_coro::executor);
  auto addresses = co_await resolve_target(target);
  if (!addresses) {
    stream.writer.reset();
    co_return;
  }
  if (meta.protocol == "udp") {
    co_await relay_datagrams(addresses->front(), std::move(stream), std::move(shaping), options.udp_idle);
    co_return;
  }
  auto socket = co_await connect_target(*addresses, options.connect_timeout);
  if (!socket) {
    stream.writer.reset();
    co_return;
  }
  // From the first moment: a handshake that fails or is given up, or a program that ends, leaves
  // the target an aborted connection, never one that looks finished.
  reset_when_dropped(*socket);
  if (!target.tls) {
    co_await bridge_tcp_stream(std::move(*socket), std::move(stream), std::move(shaping));
    co_return;
  }
  asio::steady_timer deadline(co_await asio::this_coro::executor, options.tls_timeout);
  auto handshake = co_await (tls_handshake(std::move(*socket), target.host) ||
                             deadline.async_wait(asio::as_tuple(asio::use_awaitable)) || stream.writer.until_reset());
  if (handshake.index() != 0 || !std::get<0>(handshake) || !*std::get<0>(handshake)) {
    stream.writer.reset();
    co_return;
  }
  co_await bridge_tcp_stream(std::move(**std::get<0>(handshake)), std::move(stream), std::move(shaping));
}

}  // namespace vardune::tcp

#include "tcp/forward.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "shape/shaper.h"

namespace vardune::tcp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using TcpSocket = asio::ip::tcp::socket;
using UdpSocket = asio::ip::udp::socket;
using mux::StreamEvent;
using shape::Clock;
using tunnel::Shaping;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

TcpSocket& tcp_of(TcpSocket& s) { return s; }
TcpSocket& tcp_of(tls::TlsStream& s) { return s.next_layer(); }

// Orderly end of our data towards the local program. For TLS this is a TCP half-close without
// close_notify: a TLS shutdown would need a read of its own while the other direction reads.
template <class Local>
void shutdown_send(Local& local) {
  boost::system::error_code ignored;
  tcp_of(local).shutdown(asio::socket_base::shutdown_send, ignored);
}

// Aborted transfer: close with a TCP reset so the local program cannot mistake it for a clean
// end. Pending reads and writes on the connection end with an error.
template <class Local>
void abort_local(Local& local) {
  boost::system::error_code ignored;
  auto& socket = tcp_of(local);
  if (!socket.is_open()) return;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// A TLS peer that closes its TCP connection without close_notify ends its data all the same.
bool is_end_of_input(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Set once this side has reset the stream: nothing will arrive on it any more, so the direction
// that reads the stream must stop waiting (a timer that never expires, cancelled to signal).
using AbortSignal = asio::steady_timer;

asio::awaitable<void> until_signalled(AbortSignal& signal) {
  (void)co_await signal.async_wait(kTuple);
}

void reset_stream(mux::StreamWriter& writer, AbortSignal& signal) {
  writer.reset();
  signal.cancel();
}

// ---- Plain copy --------------------------------------------------------------------------

template <class Local>
asio::awaitable<void> copy_local_to_stream(Local& local, mux::StreamWriter writer, AbortSignal& aborted) {
  std::vector<char> buffer(kReadBuffer);
  for (;;) {
    auto [ec, n] = co_await local.async_read_some(asio::buffer(buffer), kTuple);
    if (n > 0) {
      Status sent = co_await writer.send(std::string_view(buffer.data(), n));
      if (!sent) co_return;
    }
    if (is_end_of_input(ec)) {
      co_await writer.close();
      co_return;
    }
    if (ec) {
      reset_stream(writer, aborted);
      co_return;
    }
  }
}

template <class Local>
asio::awaitable<void> copy_stream_to_local(Local& local, mux::StreamReader& reader) {
  for (;;) {
    StreamEvent event = co_await reader.recv();
    switch (event.kind) {
      case StreamEvent::Kind::kData: {
        auto [ec, n] = co_await asio::async_write(local, asio::buffer(event.bytes), kTuple);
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
  std::vector<char> buffer(kReadBuffer);
  for (;;) {
    auto [ec, n] = co_await local.async_read_some(asio::buffer(buffer), kTuple);
    if (n > 0) {
      // Copy so the read buffer can be reused at once.
      // Named, not a braced temporary: g++ 12 destroys those twice inside a co_await.
      shape::ShapedChunk chunk{Clock::now(), std::string(buffer.data(), n)};
      const bool queued = co_await queue.send(std::move(chunk));
      if (!queued) co_return;
    }
    if (is_end_of_input(ec)) co_return;
    if (ec) {
      read_failed = true;
      co_return;
    }
  }
}

template <class Local>
asio::awaitable<void> read_stream_into(Local& local, mux::StreamReader& reader, Sender<shape::ShapedChunk> queue) {
  for (;;) {
    StreamEvent event = co_await reader.recv();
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

asio::awaitable<void> release_to_stream(shape::ShapeConsumer queue, mux::StreamWriter writer, const Shaping& shaping,
                                        const bool& read_failed, AbortSignal& aborted) {
  // Loops here leave by their condition, never by break: g++ 12 destroys a loop's locals twice
  // when a coroutine breaks out after a co_await.
  bool exhausted = false;
  bool sending = true;
  while (sending && !exhausted) {
    std::optional<std::string> bytes = co_await shape::shaper_task(queue, shaping, true);
    if (bytes) {
      Status sent = co_await writer.send(*bytes);
      sending = sent.ok();
    } else {
      exhausted = true;
    }
  }
  if (exhausted && read_failed) {
    reset_stream(writer, aborted);
  } else {
    co_await writer.close();
  }
}

template <class Local>
asio::awaitable<void> release_to_local(Local& local, shape::ShapeConsumer queue, const Shaping& shaping) {
  bool going = true;
  while (going) {
    std::optional<std::string> bytes = co_await shape::shaper_task(queue, shaping, true);
    if (bytes) {
      auto [ec, n] = co_await asio::async_write(local, asio::buffer(*bytes), kTuple);
      going = !ec;
    } else {
      going = false;
    }
  }
  shutdown_send(local);
}

template <class Local>
asio::awaitable<void> bridge(Local local, mux::Stream stream, Shaping shaping) {
  AbortSignal aborted(co_await asio::this_coro::executor, AbortSignal::time_point::max());
  if (shaping.is_none()) {
    co_await (copy_local_to_stream(local, stream.writer, aborted) &&
              (copy_stream_to_local(local, stream.reader) || until_signalled(aborted)));
  } else {
    // No structured bindings here: g++ 12 destroys them twice inside coroutines.
    auto up = shape::shape_queue();
    auto down = shape::shape_queue();
    bool read_failed = false;
    co_await (read_local_into(local, std::move(up.first), read_failed) &&
              (read_stream_into(local, stream.reader, std::move(down.first)) || until_signalled(aborted)) &&
              release_to_stream(std::move(up.second), stream.writer, shaping, read_failed, aborted) &&
              release_to_local(local, std::move(down.second), shaping));
  }
  boost::system::error_code ignored;
  tcp_of(local).close(ignored);
}

// ---- Datagrams ---------------------------------------------------------------------------

bool lost(const Shaping& shaping) { return shaping.loss > 0.0 && shape::random_unit() < shaping.loss; }

void offer(Sender<shape::ShapedChunk>& queue, std::string bytes) {
  shape::ShapedChunk chunk{Clock::now(), std::move(bytes)};
  (void)queue.try_send(chunk);  // full or closed: the datagram is dropped, never waited for
}

struct Pump {
  UdpSocket& socket;
  mux::StreamReader& reader;
  Sender<shape::ShapedChunk> up;
  Sender<shape::ShapedChunk> down;
  const Shaping& shaping;
  std::chrono::milliseconds idle;
  Clock::time_point last_activity = Clock::now();

  asio::awaitable<void> from_local() {
    std::vector<char> buffer(kDatagramBuffer);
    for (;;) {
      auto [ec, n] = co_await socket.async_receive(asio::buffer(buffer), kTuple);
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      if (ec) continue;  // e.g. the target's port is closed (ICMP): try again
      last_activity = Clock::now();
      if (!lost(shaping)) offer(up, std::string(buffer.data(), n));
    }
  }

  asio::awaitable<void> from_stream() {
    for (;;) {
      StreamEvent event = co_await reader.recv();
      last_activity = Clock::now();
      switch (event.kind) {
        case StreamEvent::Kind::kDatagram:
          if (!lost(shaping)) offer(down, std::move(event.bytes));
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
      const auto deadline = last_activity + idle;
      if (Clock::now() >= deadline) co_return;
      timer.expires_at(deadline);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  asio::awaitable<void> run() {
    co_await (from_local() || from_stream() || until_idle());
    // Ending the pump closes both queues: the stages release what is queued, then end.
    up.reset();
    down.reset();
  }
};

asio::awaitable<void> send_to_local(UdpSocket& socket, shape::ShapeConsumer queue, const Shaping& shaping) {
  bool going = true;
  while (going) {
    std::optional<std::string> bytes = co_await shape::shaper_task(queue, shaping, false);
    if (bytes) {
      (void)co_await socket.async_send(asio::buffer(*bytes), kTuple);  // a failed send loses the datagram
    } else {
      going = false;
    }
  }
}

asio::awaitable<void> send_to_stream(mux::StreamWriter& writer, shape::ShapeConsumer queue, const Shaping& shaping) {
  bool going = true;
  while (going) {
    std::optional<std::string> bytes = co_await shape::shaper_task(queue, shaping, false);
    if (bytes) {
      Status sent = co_await writer.send_datagram(*bytes);
      going = sent.ok();
    } else {
      going = false;
    }
  }
}

asio::awaitable<void> relay_datagrams(asio::ip::tcp::endpoint target, mux::Stream stream, Shaping shaping,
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

  auto up = shape::shape_queue();
  auto down = shape::shape_queue();
  Pump pump{socket, stream.reader, std::move(up.first), std::move(down.first), shaping, idle};
  co_await (pump.run() && send_to_local(socket, std::move(down.second), shaping) &&
            send_to_stream(stream.writer, std::move(up.second), shaping));
  co_await stream.writer.close();
}

// Result<TlsStream> has no default value, which racing needs.
asio::awaitable<std::optional<Result<tls::TlsStream>>> tls_handshake(TcpSocket socket, std::string host) {
  co_return co_await tls::connect(std::move(socket), std::move(host));
}

}  // namespace

asio::awaitable<void> bridge_tcp_stream(TcpSocket local, mux::Stream stream, Shaping shaping) {
  co_await bridge(std::move(local), std::move(stream), std::move(shaping));
}

asio::awaitable<void> bridge_tcp_stream(tls::TlsStream local, mux::Stream stream, Shaping shaping) {
  co_await bridge(std::move(local), std::move(stream), std::move(shaping));
}

asio::awaitable<void> serve_stream(mux::Stream stream, mux::OpenMeta meta, tunnel::TargetAddr target, Shaping shaping,
                                   ForwardOptions options) {
  auto addresses = co_await tunnel::resolve_target(target);
  if (!addresses) {
    stream.writer.reset();
    co_return;
  }
  if (meta.protocol == "udp") {
    co_await relay_datagrams(addresses->front(), std::move(stream), std::move(shaping), options.udp_idle);
    co_return;
  }
  auto socket = co_await tunnel::connect_target(*addresses, options.connect_timeout);
  if (!socket) {
    stream.writer.reset();
    co_return;
  }
  if (!target.tls) {
    co_await bridge_tcp_stream(std::move(*socket), std::move(stream), std::move(shaping));
    co_return;
  }
  asio::steady_timer deadline(co_await asio::this_coro::executor, options.tls_timeout);
  auto handshake = co_await (tls_handshake(std::move(*socket), target.host) ||
                             deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (handshake.index() != 0 || !std::get<0>(handshake) || !*std::get<0>(handshake)) {
    stream.writer.reset();
    co_return;
  }
  co_await bridge_tcp_stream(std::move(**std::get<0>(handshake)), std::move(stream), std::move(shaping));
}

}  // namespace vardune::tcp

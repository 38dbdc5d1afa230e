/*
 * Two loopback proxies, each a CopySide with one io_context served by its own thread, chained so
 * that a plain TCP client of the pair crosses one real TLS hop. The originator accepts plain TCP,
 * opens TLS to the terminator and copies both ways. The terminator completes the handshake with a
 * self-signed certificate, connects in plain TCP to the target and copies both ways. Each side's
 * CPU is read on its own loop thread, and only the originator's thread runs pin_under_test.
 */
#include "tls_copy_pair.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <future>
#include <optional>
#include <vector>

#include "process_harness.h"
#include "support/tls_cert.h"

namespace vardune::bench {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using TlsSocket = ssl::stream<tcp::socket>;

namespace {

// One token for every await: failures come back as tuple members instead of exceptions, so each
// step checks its error code itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <class Stream>
tcp::socket& lowest(Stream& s) {
  // Both stream kinds end in a tcp::socket, either the socket itself or the TLS stream's next
  // layer.
  if constexpr (std::is_same_v<Stream, tcp::socket>) return s;
  else return s.next_layer();
}

// One direction, 64 KiB at a time; the end goes on as a half-close.
template <class From, class To>
asio::awaitable<void> copy(std::shared_ptr<From> from, std::shared_ptr<To> to) {
  std::vector<char> buffer(65536);
  for (;;) {
    auto [read_ec, n] = co_await from->async_read_some(asio::buffer(buffer), kTuple);
    // Bytes that arrived together with an error are still written before read_ec ends the loop.
    if (n > 0) {
      auto [write_ec, written] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n), kTuple);
      if (write_ec) break;
    }
    if (read_ec) break;
  }
  boost::system::error_code ignored;
  // Only the sending half is shut, a TCP shutdown with no TLS close_notify, so the opposite copy
  // keeps flowing until its own end.
  lowest(*to).shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

// One proxy: its loop on a thread of its own.
struct CopySide {
  asio::io_context io{1};
  tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  ssl::context context{ssl::context::tls};
  // Keeps io.run from returning while nothing is queued; stop resets it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;

  void run(bool under_test) {
    guard.emplace(io.get_executor());
    thread = std::thread([this, under_test] {
      if (under_test) pin_under_test();
      io.run();
    });
  }
  void stop() {
    // Posted so the close runs on the loop thread; it fails the pending accept, which ends the
    // accept coroutine.
    asio::post(io, [this] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      guard.reset();
      io.stop();
    });
    if (thread.joinable()) thread.join();
  }
  double cpu_s() {
    std::promise<double> seconds;
    // Runs on the loop thread, so it measures that thread; the caller blocks until the loop
    // reaches it.
    asio::post(io, [&seconds] { seconds.set_value(thread_cpu_s()); });
    return seconds.get_future().get();
  }
};

TlsTerminator::TlsTerminator(std::uint16_t target) : side_(std::make_unique<CopySide>()) {
  auto pem = fake::load_self_signed_cert(side_->context);
  // Without a certificate no handshake could succeed.
  if (!pem) std::abort();
  cert_pem_ = std::move(*pem);
  auto terminate = [](CopySide* side, std::uint16_t target) -> asio::awaitable<void> {
    for (;;) {
      auto [ec, socket] = co_await side->acceptor.async_accept(kTuple);
      if (ec) co_return;
      auto tls = std::make_shared<TlsSocket>(std::move(socket), side->context);
      lowest(*tls).set_option(tcp::no_delay(true));
      auto [handshake_ec] = co_await tls->async_handshake(ssl::stream_base::server, kTuple);
      auto plain = std::make_shared<tcp::socket>(side->io);
      auto [connect_ec] = co_await plain->async_connect({asio::ip::address_v4::loopback(), target}, kTuple);
      // A failed handshake or connect drops this connection, since both sockets go out of scope,
      // and the loop goes back to accepting.
      if (handshake_ec || connect_ec) continue;
      plain->set_option(tcp::no_delay(true));
      asio::co_spawn(side->io, copy(tls, plain), asio::detached);
      asio::co_spawn(side->io, copy(plain, tls), asio::detached);
    }
  };
  asio::co_spawn(side_->io, terminate(side_.get(), target), asio::detached);
  side_->run(false);
}

TlsTerminator::~TlsTerminator() { side_->stop(); }

std::uint16_t TlsTerminator::port() const { return side_->acceptor.local_endpoint().port(); }
RelayFront TlsTerminator::front() const { return {"https://127.0.0.1:" + std::to_string(port()), cert_pem_}; }
double TlsTerminator::cpu_s() { return side_->cpu_s(); }

TlsCopyPair::TlsCopyPair(std::uint16_t target) : terminator_(target), originator_(std::make_unique<CopySide>()) {
  auto originate = [](CopySide* side, std::uint16_t terminator) -> asio::awaitable<void> {
    for (;;) {
      auto [ec, socket] = co_await side->acceptor.async_accept(kTuple);
      if (ec) co_return;
      auto plain = std::make_shared<tcp::socket>(std::move(socket));
      plain->set_option(tcp::no_delay(true));
      auto tls = std::make_shared<TlsSocket>(side->io, side->context);
      auto [connect_ec] = co_await lowest(*tls).async_connect({asio::ip::address_v4::loopback(), terminator}, kTuple);
      if (connect_ec) continue;
      lowest(*tls).set_option(tcp::no_delay(true));
      auto [handshake_ec] = co_await tls->async_handshake(ssl::stream_base::client, kTuple);
      if (handshake_ec) continue;
      asio::co_spawn(side->io, copy(plain, tls), asio::detached);
      asio::co_spawn(side->io, copy(tls, plain), asio::detached);
    }
  };
  // terminator_ is built before this body runs, so its port is already bound.
  asio::co_spawn(originator_->io, originate(originator_.get(), terminator_.port()), asio::detached);
  originator_->run(true);
}

// The terminator stops afterwards, as a member.
TlsCopyPair::~TlsCopyPair() { originator_->stop(); }

std::uint16_t TlsCopyPair::port() const { return originator_->acceptor.local_endpoint().port(); }
double TlsCopyPair::originator_cpu_s() { return originator_->cpu_s(); }
double TlsCopyPair::terminator_cpu_s() { return terminator_.cpu_s(); }

}  // namespace vardune::bench

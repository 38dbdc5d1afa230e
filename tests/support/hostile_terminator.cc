#include "support/hostile_terminator.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <list>
#include <thread>
#include <vector>

#include "support/tls_cert.h"

namespace vardune::fake {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

namespace {

// Where the relay's websocket messages end in the bytes passed on, so that something of the
// terminator's own can go between two of them.
class FrameEnds {
 public:
  /// Takes the next bytes; true when they end exactly where a frame ends.
  bool take(std::string_view bytes) {
    while (!bytes.empty()) {
      // The relay's answer to the upgrade comes first: its frames begin after the blank line.
      if (!upgraded_) {
        seen_.push_back(bytes.front());
        bytes.remove_prefix(1);
        if (seen_.ends_with("\r\n\r\n")) {
          upgraded_ = true;
          seen_.clear();
        } else if (seen_.size() > 3) {
          seen_.erase(0, seen_.size() - 3);
        }
        continue;
      }
      if (left_ > 0) {
        const std::size_t n = std::min<std::uint64_t>(left_, bytes.size());
        left_ -= n;
        bytes.remove_prefix(n);
        continue;
      }
      header_.push_back(bytes.front());
      bytes.remove_prefix(1);
      if (header_.size() < 2) continue;
      const auto b1 = static_cast<unsigned char>(header_[1]);
      const std::size_t extended = (b1 & 0x7f) == 126 ? 2 : (b1 & 0x7f) == 127 ? 8 : 0;
      const std::size_t size = 2 + extended + ((b1 & 0x80) ? 4 : 0);
      if (header_.size() < size) continue;
      std::uint64_t length = b1 & 0x7f;
      if (extended > 0) {
        length = 0;
        for (std::size_t i = 0; i < extended; ++i) length = length << 8 | static_cast<unsigned char>(header_[2 + i]);
      }
      left_ = length;
      header_.clear();
    }
    return upgraded_ && left_ == 0 && header_.empty();
  }

 private:
  bool upgraded_ = false;
  std::string seen_;        // the last bytes of the upgrade's answer, for its blank line
  std::uint64_t left_ = 0;  // payload bytes still to come of the frame under way
  std::string header_;      // the part of a frame header taken so far
};

// A websocket text message from the relay, unmasked as a server sends it. One literal: GCC 12
// took the sum of two strings here for a copy past the end of the result (-Warray-bounds).
const std::string kPingMessage("\x81\x0f" R"({"type":"ping"})", 17);

}  // namespace

struct HostileTerminator::State {
  std::uint16_t relay_port = 0;
  std::uint16_t port = 0;
  asio::io_context io;
  ssl::context context{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::string cert_pem;
  std::thread accepting;

  mutable std::mutex mu;
  std::condition_variable changed;
  bool stopping = false;
  int connections = 0;
  std::list<std::thread> threads;
  std::vector<tcp::socket*> open;  // every socket in use, to be shut down at the end
  // The armed injection: bytes still to pass, and what follows them.
  std::optional<std::size_t> left;
  Injection records;
  int injected_into = 0;  // the connection it went out on (from 1), 0 before
  std::optional<std::string> injected_end;
  // The armed flood: bytes still to pass; then which connection it went to and how it ended.
  std::optional<std::size_t> flood_left;
  int flood_ping_every = 1000;
  int flooded_into = 0;
  std::atomic<std::uint64_t> requests{0};
  std::optional<std::string> flood_end;

  // Key update requests to the client until a write fails; why it failed.
  std::string flood(OwnRecords& own, tcp::socket& client);

  void serve(tcp::socket socket, int number);
  void take(tcp::socket& socket) {
    std::lock_guard lock(mu);
    open.push_back(&socket);
    boost::system::error_code ignored;
    if (stopping) socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
  void give_back(tcp::socket& socket) {
    std::lock_guard lock(mu);
    std::erase(open, &socket);
  }
};

HostileTerminator::HostileTerminator(std::uint16_t relay_port) : state_(std::make_shared<State>()) {
  auto& s = *state_;
  s.relay_port = relay_port;
  SSL_CTX_set_min_proto_version(s.context.native_handle(), TLS1_3_VERSION);
  auto pem = load_self_signed_cert(s.context);
  if (!pem) std::abort();
  s.cert_pem = *pem;
  OwnRecords::prepare(s.context.native_handle());
  s.acceptor.open(tcp::v4());
  s.acceptor.bind({asio::ip::address_v4::loopback(), 0});
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  s.accepting = std::thread([state = state_.get()] {
    for (;;) {
      tcp::socket socket(state->io);
      boost::system::error_code ec;
      state->acceptor.accept(socket, ec);
      std::lock_guard lock(state->mu);
      if (state->stopping) return;
      if (ec) continue;
      const int number = ++state->connections;
      state->threads.emplace_back(
          [state, number, socket = std::move(socket)]() mutable { state->serve(std::move(socket), number); });
    }
  });
}

HostileTerminator::~HostileTerminator() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    boost::system::error_code ignored;
    for (tcp::socket* socket : s.open) socket->shutdown(tcp::socket::shutdown_both, ignored);
  }
  // The accepting thread sees `stopping` at its next connection: this one.
  boost::system::error_code ignored;
  tcp::socket poke(s.io);
  poke.connect({asio::ip::address_v4::loopback(), s.port}, ignored);
  s.accepting.join();
  s.acceptor.close(ignored);
  for (auto& t : s.threads) t.join();
}

void HostileTerminator::State::serve(tcp::socket socket, int number) {
  ssl::stream<tcp::socket> client(std::move(socket), context);
  take(client.next_layer());
  tcp::socket relay(io);
  take(relay);
  struct Release {
    State& s;
    tcp::socket& a;
    tcp::socket& b;
    ~Release() {
      s.give_back(a);
      s.give_back(b);
    }
  } release{*this, client.next_layer(), relay};

  boost::system::error_code ec;
  client.handshake(ssl::stream_base::server, ec);
  if (ec) return;
  auto own = OwnRecords::take(client.native_handle());
  if (!own) return;
  relay.connect({asio::ip::address_v4::loopback(), relay_port}, ec);
  if (ec) return;

  std::atomic<bool> flooding{false};
  // The client's bytes, opened by the library, to the relay.
  std::thread up([&] {
    std::vector<char> chunk(64 * 1024);
    boost::system::error_code up_ec;
    for (;;) {
      const std::size_t n = client.read_some(asio::buffer(chunk), up_ec);
      if (up_ec) break;
      // A flooded client's bytes stay in the connection, unread.
      if (flooding.load()) return;
      asio::write(relay, asio::buffer(chunk.data(), n), up_ec);
      if (up_ec) break;
    }
    {
      std::lock_guard lock(mu);
      if (injected_into == number && !injected_end) injected_end = up_ec.message();
    }
    changed.notify_all();
    boost::system::error_code ignored;
    relay.shutdown(tcp::socket::shutdown_send, ignored);
  });

  // The relay's bytes, sealed here, to the client; an armed injection follows the byte it waits for.
  std::vector<char> chunk(64 * 1024);
  FrameEnds frame_ends;
  for (;;) {
    const std::size_t n = relay.read_some(asio::buffer(chunk), ec);
    if (ec) break;
    std::string out = own->seal_data({chunk.data(), n});
    const bool at_frame_end = frame_ends.take({chunk.data(), n});
    {
      std::lock_guard lock(mu);
      if (left) {
        if (*left <= n) {
          out += records(*own);
          left.reset();
          injected_into = number;
        } else {
          *left -= n;
        }
      }
      if (flood_left) {
        *flood_left -= std::min(*flood_left, n);
        if (*flood_left == 0 && at_frame_end) {
          flood_left.reset();
          flooded_into = number;
          flooding.store(true);
        }
      }
    }
    asio::write(client.next_layer(), asio::buffer(out), ec);
    if (ec) break;
    if (flooding.load()) {
      const std::string why = flood(*own, client.next_layer());
      {
        std::lock_guard lock(mu);
        flood_end = why;
      }
      changed.notify_all();
      break;
    }
  }
  boost::system::error_code ignored;
  // A flooded connection's reader may still wait for bytes the client will never send.
  client.next_layer().shutdown(flooding.load() ? tcp::socket::shutdown_both : tcp::socket::shutdown_send, ignored);
  up.join();
}

std::string HostileTerminator::State::flood(OwnRecords& own, tcp::socket& client) {
  std::string batch;
  for (;;) {
    batch.clear();
    for (int i = 0; i < flood_ping_every; ++i) batch += own.key_update(true);
    batch += own.seal(OwnRecords::kData, kPingMessage);
    boost::system::error_code ec;
    asio::write(client, asio::buffer(batch), ec);
    if (ec) return ec.message();
    requests += static_cast<std::uint64_t>(flood_ping_every);
  }
}

std::uint16_t HostileTerminator::port() const { return state_->port; }

std::string HostileTerminator::cert_pem() const { return state_->cert_pem; }

void HostileTerminator::inject(std::size_t after, Injection records) {
  std::lock_guard lock(state_->mu);
  state_->left = after;
  state_->records = std::move(records);
  state_->injected_into = 0;
  state_->injected_end.reset();
}

std::optional<std::string> HostileTerminator::injected_end(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  state_->changed.wait_for(lock, limit, [&] { return state_->injected_end.has_value(); });
  return state_->injected_end;
}

void HostileTerminator::flood(std::size_t after, int ping_every) {
  std::lock_guard lock(state_->mu);
  state_->flood_left = after;
  state_->flood_ping_every = ping_every;
  state_->flooded_into = 0;
  state_->flood_end.reset();
}

std::uint64_t HostileTerminator::flooded() const { return state_->requests.load(); }

std::optional<std::string> HostileTerminator::flood_end(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  state_->changed.wait_for(lock, limit, [&] { return state_->flood_end.has_value(); });
  return state_->flood_end;
}

int HostileTerminator::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

}  // namespace vardune::fake

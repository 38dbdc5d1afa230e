// Bulk transfer through a relay connection in this process: visitors -> fake relay -> client
// (this program's mux) -> local sink, the same number of bytes each way. Counters: throughput
// (both directions together) and the CPU seconds that the client's runtime threads spent per GiB
// moved. The relay, the visitors and the sink run on threads of their own and are not counted.
// The whole program against an honest floor is in transfer_bench.cc. With tls:1 the relay speaks
// wss:// (its certificate accepted without checks: only the data path is measured here).
//
// VARDUNE_BENCH_BYTES sets the bytes per direction (default 1 GiB), split over the streams.
#include <benchmark/benchmark.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/as_tuple.h"
#include "base/runtime.h"
#include "base/task.h"
#include "mux/connection.h"
#include "support/fake_relay.h"
#include "worker_clock.h"

namespace vardune {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kBuffer = 65536;

std::size_t bytes_per_direction() {
  if (const char* env = std::getenv("VARDUNE_BENCH_BYTES")) return std::strtoull(env, nullptr, 10);
  return std::size_t{1} << 30;
}

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Writes `n` bytes, then ends its sending side; reads until the peer ends. Blocking, one thread
// per direction.
void pump(tcp::socket& socket, std::size_t n, std::size_t& received) {
  std::thread writer([&] {
    std::vector<char> buf(kBuffer, 'x');
    boost::system::error_code ec;
    for (std::size_t left = n; left > 0 && !ec;) {
      const auto k = std::min(left, buf.size());
      asio::write(socket, asio::buffer(buf.data(), k), ec);
      left -= k;
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
  });
  std::vector<char> buf(kBuffer);
  boost::system::error_code ec;
  while (!ec) received += socket.read_some(asio::buffer(buf), ec);
  writer.join();
}

// The local service behind the client: for each connection, sends `n` bytes and swallows
// everything it gets.
class Sink {
 public:
  Sink(int connections, std::size_t n) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, connections, n] {
      std::vector<std::thread> served;
      for (int i = 0; i < connections; ++i) {
        auto socket = std::make_shared<tcp::socket>(io_);
        acceptor_.accept(*socket);
        socket->set_option(tcp::no_delay(true));
        served.emplace_back([this, socket, n] {
          std::size_t got = 0;
          pump(*socket, n, got);
          received += got;
        });
      }
      for (auto& t : served) t.join();
    });
  }
  ~Sink() { wait(); }
  /// Waits until every connection has been served both ways.
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port = 0;
  std::atomic<std::size_t> received{0};

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// The visitors: `streams` connections to `port`, each sending and receiving `n` bytes.
std::size_t run_visitors(std::uint16_t port, int streams, std::size_t n) {
  std::atomic<std::size_t> received{0};
  std::vector<std::thread> visitors;
  for (int i = 0; i < streams; ++i) {
    visitors.emplace_back([&] {
      asio::io_context io;
      tcp::socket socket(io);
      socket.connect({asio::ip::make_address("127.0.0.1"), port});
      socket.set_option(tcp::no_delay(true));
      std::size_t got = 0;
      pump(socket, n, got);
      received += got;
    });
  }
  for (auto& t : visitors) t.join();
  return received.load();
}

// ---- the client side: one relay stream to one local connection ----

asio::awaitable<void> stream_to_local(mux::StreamReader reader, std::shared_ptr<tcp::socket> local) {
  for (;;) {
    auto received = co_await reader.recv();
    if (!received) co_return;
    auto& event = *received;
    if (event.kind == mux::StreamEvent::Kind::kData) {
      auto [ec, n] = co_await asio::async_write(*local, asio::buffer(event.bytes.data(), event.bytes.size()), kTuple);
      if (ec) co_return;
    } else {
      boost::system::error_code ec;
      local->shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

asio::awaitable<void> local_to_stream(mux::StreamWriter writer, std::shared_ptr<tcp::socket> local) {
  std::vector<char> buf(kBuffer);
  for (;;) {
    auto [ec, n] = co_await local->async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    auto sent = co_await writer.send(std::string_view(buf.data(), n));
    if (!sent) co_return;
  }
  co_await writer.close();
}

asio::awaitable<void> accept_streams(Receiver<mux::IncomingStream> incoming, std::uint16_t sink_port) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto in = co_await incoming.recv();
    if (!in) co_return;
    auto local = std::make_shared<tcp::socket>(executor);
    co_await local->async_connect({asio::ip::make_address("127.0.0.1"), sink_port}, asio::use_awaitable);
    local->set_option(tcp::no_delay(true));
    spawn(executor, stream_to_local(std::move(in->stream.reader), local));
    spawn(executor, local_to_stream(std::move(in->stream.writer), local));
  }
}

void report(benchmark::State& state, std::size_t moved, double seconds, double cpu, long rss_growth_kib) {
  const double gib = static_cast<double>(moved) / (1 << 30);
  state.SetIterationTime(seconds);
  state.counters["MiB/s"] = moved / seconds / (1 << 20);
  state.counters["cpu_s_per_GiB"] = cpu / gib;
  state.counters["rss_growth_MiB"] = rss_growth_kib / 1024.0;
}

void BM_RelayStreams(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const bool tls = state.range(1) != 0;
  const std::size_t each = bytes_per_direction() / streams;
  for (auto _ : state) {
    fake::FakeRelay relay({.tls = tls, .report_visitors = false, .log_data_frames = false});
    Runtime rt(4);
    WorkerClock clock(rt);
    auto conn = rt.block_on(mux::connect(relay.ws_url(), std::string("bench"), tls));
    if (!conn) {
      state.SkipWithError(conn.error().to_string().c_str());
      return;
    }
    const bool hello_sent = rt.block_on(conn->mux->send_json({{"type", "hello"}})).ok();
    const bool hello_answered = rt.block_on(mux::expect(conn->control, "hello")).ok();
    const bool register_sent =
        rt.block_on(conn->mux->send_json({{"type", "register"}, {"mode", "tcp"}, {"target", "127.0.0.1:1"}})).ok();
    auto registered = rt.block_on(mux::expect(conn->control, "registered"));
    auto tunnel = relay.wait_for_tunnel();
    if (!hello_sent || !hello_answered || !register_sent || !registered || !tunnel) {
      state.SkipWithError("registration failed");
      return;
    }
    Sink sink(streams, each);
    auto acceptor = spawn(rt.executor(), accept_streams(std::move(conn->incoming), sink.port));

    const long rss_before = rss_kib();
    const double cpu_before = clock.seconds();
    const auto start = std::chrono::steady_clock::now();
    const std::size_t down = run_visitors(tunnel->visitor_port, streams, each);
    sink.wait();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = clock.seconds() - cpu_before;
    const long rss_growth = rss_kib() - rss_before;
    if (down != each * streams || sink.received.load() != each * streams) {
      const auto why = "bytes went missing: down " + std::to_string(down) + ", up " +
                       std::to_string(sink.received.load()) + " of " + std::to_string(each * streams);
      state.SkipWithError(why.c_str());
    }
    report(state, down + sink.received.load(), seconds, cpu, rss_growth);
    rt.block_on(conn->mux->close());
    acceptor.abort();
  }
}

BENCHMARK(BM_RelayStreams)
    ->ArgNames({"streams", "tls"})->ArgsProduct({{1, 16}, {0, 1}})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vardune

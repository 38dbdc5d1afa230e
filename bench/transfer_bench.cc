// Bulk TCP through `vardune tcp`, one direction at a time, next to the same transfer straight to
// the local service and through a plain blocking copy proxy (the floor), all in one run.
// Counters per direction and stream count:
//   direct_GBps, floor_GBps, vardune_GBps: bytes moved per second (1 GB = 1e9 bytes);
//   floor_core_s_per_GiB, vardune_core_s_per_GiB: CPU seconds of the copying side per GiB
//   (the proxy's threads; every thread of the vardune process);
//   cpu_ratio: vardune over floor;
//   peers_cores: cores the relay, visitors and local service used meanwhile (when they are pinned
//   apart with VARDUNE_BENCH_CPUS, near their core count means they, not vardune, set the pace);
//   relay_cores: the part of it that was not the visitors' and the local service's threads, i.e.
//   the relay's websocket thread and the threads that copy its visitors' bytes;
//   relay_thread_cores: the relay's websocket thread alone (near 1: the relay, not vardune, set
//   the pace; over TLS its encryption runs there).
// With tls:1 the relay speaks wss:// and the program checks its certificate (see RelayEnv). With
// tls:2 the relay is plain and a TLS terminator stands in front of it (the terminator of the copy
// reference, on a thread of its own): the program's TLS then meets exactly what the reference's
// client meets, and front_cores is the terminator's thread during the program's transfer.
// With VARDUNE_BENCH_SYSCALLS=1 (and perf at hand) the program's system calls during the transfer
// are counted: writes_per_64KiB, reads_per_64KiB (to and from any socket) and waits_per_64KiB
// (epoll_wait), per 64 KiB moved.
// With tls:1 or 2 the TLS copy reference (tls_copy_pair.h) runs the same transfer too, its TLS client
// encrypting where the program does: reference_GBps, reference_core_s_per_GiB (the client-side
// proxy's thread) and terminator_cores (the relay-side proxy's thread, whose TLS is the relay's).
// The relay, the visitors and the local service run in this process and are not counted; with
// VARDUNE_BENCH_LOAD_CPUS the visitors and the local service keep to those cores, so that eight
// streams' sixteen blocking threads do not take the relay's (and the program's) share of a core.
// VARDUNE_BENCH_BYTES sets the bytes per run (default 2 GiB), split over the streams.
// VARDUNE_BENCH_RELAY_THREADS sets the relay's threads for its visitors' bytes (default 3).
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <mutex>
#include <optional>

#include "process_harness.h"
#include "tls_copy_pair.h"

namespace vardune::bench {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// CPU seconds of the visitors' and the local service's threads, each added when it ends.
std::atomic<std::uint64_t> load_cpu_us{0};

void count_load_cpu() { load_cpu_us += static_cast<std::uint64_t>(thread_cpu_s() * 1e6); }

enum class Direction { kDownload, kUpload };

void send_bytes(tcp::socket& socket, std::size_t n) {
  std::vector<char> block(65536, 'x');
  boost::system::error_code ec;
  for (std::size_t left = n; left > 0 && !ec;) {
    const auto k = std::min(left, block.size());
    asio::write(socket, asio::buffer(block.data(), k), ec);
    left -= k;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

std::size_t drain(tcp::socket& socket) {
  std::vector<char> block(65536);
  boost::system::error_code ec;
  std::size_t got = 0;
  while (!ec) got += socket.read_some(asio::buffer(block), ec);
  return got;
}

// The local service: for each of `connections` connections, sends `n` bytes (download) or reads
// until the end (upload), then ends its side.
class BulkService {
 public:
  BulkService(Direction direction, std::size_t n, int connections)
      : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    port = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, direction, n, connections] {
      std::vector<std::thread> served;
      for (int i = 0; i < connections; ++i) {
        auto socket = std::make_shared<tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*socket, ec);
        if (ec) break;
        socket->set_option(tcp::no_delay(true));
        served.emplace_back([this, socket, direction, n] {
          pin_load();
          if (direction == Direction::kDownload) {
            send_bytes(*socket, n);
            drain(*socket);
          } else {
            received += drain(*socket);
            boost::system::error_code ignored;
            socket->shutdown(tcp::socket::shutdown_send, ignored);
          }
          count_load_cpu();
        });
      }
      for (auto& t : served) t.join();
    });
  }
  ~BulkService() {
    // Wakes an accept still waiting for a visitor that will never come (a run given up early).
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    wait();
  }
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

struct Outcome {
  double seconds = 0;
  std::size_t moved = 0;
};

// `streams` visitors to `port`, each receiving (download) or sending (upload) `n` bytes.
Outcome run_visitors(std::uint16_t port, Direction direction, int streams, std::size_t n, BulkService& service) {
  std::atomic<std::size_t> received{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> visitors;
  for (int i = 0; i < streams; ++i) {
    visitors.emplace_back([&] {
      pin_load();
      asio::io_context io;
      auto socket = connect_loopback(io, port);
      if (direction == Direction::kDownload) {
        received += drain(socket);
      } else {
        send_bytes(socket, n);
        drain(socket);
      }
      count_load_cpu();
    });
  }
  for (auto& t : visitors) t.join();
  service.wait();
  Outcome outcome;
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  outcome.moved = direction == Direction::kDownload ? received.load() : service.received.load();
  return outcome;
}

// The relay copies visitors' bytes on threads of its own, so that its one thread is left the
// websocket alone; 0: all on the relay's thread.
int relay_visitor_threads() {
  const char* text = std::getenv("VARDUNE_BENCH_RELAY_THREADS");
  return text && *text ? std::atoi(text) : 3;
}

// CPU seconds of the relay's own thread (websockets, TLS) so far.
double relay_thread_cpu_s(fake::FakeRelay& relay) {
  double seconds = 0;
  relay.run_on_relay_thread([&seconds] { seconds = thread_cpu_s(); });
  return seconds;
}

double gbps(const Outcome& o) { return static_cast<double>(o.moved) / o.seconds / 1e9; }
double gib(const Outcome& o) { return static_cast<double>(o.moved) / (1ull << 30); }

void BM_Transfer(benchmark::State& state, Direction direction) {
  const int streams = static_cast<int>(state.range(0));
  const bool tls = state.range(1) != 0;
  const bool fronted = state.range(1) == 2;
  const std::size_t each = bench_bytes(2ull << 30) / streams;
  const std::size_t want = each * streams;
  for (auto _ : state) {
    Outcome direct;
    {
      BulkService service(direction, each, streams);
      direct = run_visitors(service.port, direction, streams, each, service);
    }
    Outcome floor;
    double floor_cpu = 0;
    {
      BulkService service(direction, each, streams);
      CopyProxy proxy(service.port);
      floor = run_visitors(proxy.port(), direction, streams, each, service);
      proxy.stop();
      floor_cpu = proxy.cpu_s();
    }
    Outcome reference;
    double reference_cpu = 0;
    double terminator_cores = 0;
    if (tls) {
      // The TLS client sits next to the visitors here, so the data flows the other way round
      // through the pair for the same side to encrypt it as the program does.
      const Direction flipped = direction == Direction::kDownload ? Direction::kUpload : Direction::kDownload;
      BulkService service(flipped, each, streams);
      TlsCopyPair pair(service.port);
      const double originator_before = pair.originator_cpu_s();
      const double terminator_before = pair.terminator_cpu_s();
      reference = run_visitors(pair.port(), flipped, streams, each, service);
      reference_cpu = pair.originator_cpu_s() - originator_before;
      terminator_cores = (pair.terminator_cpu_s() - terminator_before) / reference.seconds;
    }
    Outcome through;
    double vardune_cpu = 0;
    double peers_cores = 0;
    double relay_cores = 0;
    double relay_thread_cores = 0;
    double front_cores = 0;
    double writes = -1, reads = -1, waits = -1;
    {
      auto options = bench_relay_options(tls && !fronted);
      options.visitor_threads = relay_visitor_threads();
      fake::FakeRelay relay(options);
      std::optional<TlsTerminator> terminator;
      if (fronted) terminator.emplace(relay.port());
      BulkService service(direction, each, streams);
      OwnerTunnel tunnel(relay, "tcp", service.port, terminator ? terminator->front() : RelayFront::of(relay));
      if (!tunnel.online()) {
        state.SkipWithError("the tunnel did not come online");
        return;
      }
      const double before = tunnel.program().usage().cpu_s;
      const double peers_before = own_cpu_s();
      const double relay_thread_before = relay_thread_cpu_s(relay);
      const double front_before = terminator ? terminator->cpu_s() : 0;
      load_cpu_us = 0;
      SyscallCount calls(tunnel.program().pid());
      through = run_visitors(tunnel.visitor_port(), direction, streams, each, service);
      calls.stop();
      writes = calls.writes();
      reads = calls.reads();
      waits = calls.waits();
      vardune_cpu = tunnel.program().usage().cpu_s - before;
      const double peers_cpu = own_cpu_s() - peers_before;
      relay_thread_cores = (relay_thread_cpu_s(relay) - relay_thread_before) / through.seconds;
      const double front_cpu = terminator ? terminator->cpu_s() - front_before : 0;
      front_cores = front_cpu / through.seconds;
      peers_cores = peers_cpu / through.seconds;
      relay_cores = (peers_cpu - front_cpu - static_cast<double>(load_cpu_us.load()) / 1e6) / through.seconds;
    }
    if (direct.moved != want || floor.moved != want || through.moved != want || (tls && reference.moved != want)) {
      state.SkipWithError(("bytes went missing: " + std::to_string(direct.moved) + "/" + std::to_string(floor.moved) +
                           "/" + std::to_string(through.moved) + "/" + std::to_string(reference.moved) + " of " +
                           std::to_string(want))
                              .c_str());
    }
    state.SetIterationTime(through.seconds);
    state.counters["direct_GBps"] = gbps(direct);
    state.counters["floor_GBps"] = gbps(floor);
    state.counters["vardune_GBps"] = gbps(through);
    state.counters["floor_core_s_per_GiB"] = floor_cpu / gib(floor);
    state.counters["vardune_core_s_per_GiB"] = vardune_cpu / gib(through);
    state.counters["peers_cores"] = peers_cores;
    state.counters["relay_cores"] = relay_cores;
    state.counters["relay_thread_cores"] = relay_thread_cores;
    state.counters["cpu_ratio"] = (vardune_cpu / gib(through)) / (floor_cpu / gib(floor));
    if (tls) {
      state.counters["reference_GBps"] = gbps(reference);
      state.counters["reference_core_s_per_GiB"] = reference_cpu / gib(reference);
      state.counters["terminator_cores"] = terminator_cores;
      if (fronted) state.counters["front_cores"] = front_cores;
    }
    if (writes >= 0) {
      const double blocks = static_cast<double>(through.moved) / 65536;
      state.counters["writes_per_64KiB"] = writes / blocks;
      state.counters["reads_per_64KiB"] = reads / blocks;
      state.counters["waits_per_64KiB"] = waits / blocks;
    }
  }
}

BENCHMARK_CAPTURE(BM_Transfer, download, Direction::kDownload)
    ->ArgNames({"streams", "tls"})->ArgsProduct({{1, 8}, {0, 1, 2}})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Transfer, upload, Direction::kUpload)
    ->ArgNames({"streams", "tls"})->ArgsProduct({{1, 8}, {0, 1, 2}})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vardune::bench

// Memory of idle streams: 1,000 visitors hold connections open through `vardune tcp` without
// sending a byte, then all go. Counters: the vardune process's resident memory with the tunnel
// online and no visitor (baseline), per idle stream while all 1,000 are open, and after they have
// all closed, as a percentage of the baseline. VARDUNE_BENCH_STREAMS changes the number;
// VARDUNE_BENCH_SMAPS=1 lists the mappings that hold more after the close than at the baseline.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "process_harness.h"

namespace vardune::bench {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Accepts connections and holds each until its peer goes; counts both.
class HoldingService {
 public:
  HoldingService() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HoldingService() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  bool wait_for(const std::atomic<int>& counter, int n, std::chrono::seconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (counter.load() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::atomic<int> accepted{0};
  std::atomic<int> closed{0};

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted;
      asio::co_spawn(io_, hold(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> hold(tcp::socket socket) {
    char byte;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    ++closed;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Resident KiB per mapping (keyed by its address range and name).
std::map<std::string, long> rss_by_mapping(pid_t pid) {
  std::map<std::string, long> rss;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string mapping;
  for (std::string line; std::getline(smaps, line);) {
    if (line.starts_with("Rss:")) {
      rss[mapping] += std::stol(line.substr(4));
    } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find(':') > line.find(' ')) {
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode, name;
      fields >> range >> perms >> offset >> dev >> inode >> name;
      mapping = range + " " + name;
    }
  }
  return rss;
}

// With VARDUNE_BENCH_SMAPS set, shows on standard error the mappings that hold more than before.
void show_growth(const std::map<std::string, long>& before, const std::map<std::string, long>& after) {
  if (std::getenv("VARDUNE_BENCH_SMAPS") == nullptr) return;
  for (const auto& [mapping, kib] : after) {
    const auto was = before.find(mapping);
    const long grew = kib - (was == before.end() ? 0 : was->second);
    if (grew >= 64) std::cerr << "  +" << grew << " KiB  " << mapping << "\n";
  }
}

void BM_IdleStreams(benchmark::State& state) {
  int streams = 1000;
  if (const char* env = std::getenv("VARDUNE_BENCH_STREAMS")) streams = std::atoi(env);
  for (auto _ : state) {
    fake::FakeRelay relay(bench_relay_options());
    HoldingService service;
    OwnerTunnel tunnel(relay, "tcp", service.port());
    if (!tunnel.online()) {
      state.SkipWithError("the tunnel did not come online");
      return;
    }
    std::this_thread::sleep_for(1s);
    const long baseline = tunnel.program().usage().rss_kib;
    const auto baseline_maps = rss_by_mapping(tunnel.program().pid());

    asio::io_context io;
    std::vector<tcp::socket> visitors;
    for (int i = 0; i < streams; ++i) visitors.push_back(connect_loopback(io, tunnel.visitor_port()));
    if (!service.wait_for(service.accepted, streams, 60s)) {
      state.SkipWithError("not every visitor reached the local service");
      return;
    }
    std::this_thread::sleep_for(1s);
    const long loaded = tunnel.program().usage().rss_kib;

    for (auto& v : visitors) v.close();
    if (!service.wait_for(service.closed, streams, 60s)) {
      state.SkipWithError("not every local connection was closed");
      return;
    }
    std::this_thread::sleep_for(2s);
    const long after = tunnel.program().usage().rss_kib;
    show_growth(baseline_maps, rss_by_mapping(tunnel.program().pid()));
    // VARDUNE_BENCH_HOLD=seconds keeps the program running after the count, to look at it from
    // outside (its heap, its mappings).
    if (const char* hold = std::getenv("VARDUNE_BENCH_HOLD")) {
      std::cerr << "pid " << tunnel.program().pid() << std::endl;
      std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));
    }

    state.SetIterationTime(1);
    state.counters["baseline_KiB"] = static_cast<double>(baseline);
    state.counters["per_stream_KiB"] = static_cast<double>(loaded - baseline) / streams;
    state.counters["after_close_pct_of_baseline"] = 100.0 * static_cast<double>(after) / static_cast<double>(baseline);
  }
}

BENCHMARK(BM_IdleStreams)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vardune::bench

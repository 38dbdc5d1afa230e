// HTTP keep-alive requests through `vardune http`, next to the same load straight to the local
// web server and through the plain copy proxy, in one run.
//   BM_HttpRequests: 32 connections as fast as they go; requests per second, p50 and p99 latency
//     for each path, and the vardune process's CPU time per request.
//   BM_HttpAddedLatency: 1,000 requests per second spread over 10 connections, latency counted
//     from each request's planned start (so a late answer delays the ones behind it, as a
//     user would see it); p50 and p99 for each path and what vardune adds to the direct p99.
// VARDUNE_BENCH_SECONDS sets the length of each timed phase (default 5 s).
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <mutex>
#include <optional>

#include "process_harness.h"

namespace vardune::bench {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const std::string kRequest = "GET /plaintext HTTP/1.1\r\nHost: bench\r\n\r\n";
const std::string kResponse =
    "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nContent-Type: text/plain\r\n\r\nHello, world!";

// Runs an io_context on `threads` threads until destroyed.
class Loop {
 public:
  explicit Loop(int threads) : guard_(io.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~Loop() { stop(); }
  void stop() {
    guard_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// The local web server: answers every request head on a connection with kResponse.
class WebServer {
 public:
  WebServer() : loop_(2), acceptor_(loop_.io, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(loop_.io, accept(), asio::detached);
  }
  // The loop stops before the acceptor and the connections go.
  ~WebServer() { loop_.stop(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(loop_.io), kTuple);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(socket.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> serve(tcp::socket socket) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
      if (ec) co_return;
      pending.append(buffer, n);
      std::string out;
      for (auto end = pending.find("\r\n\r\n"); end != std::string::npos; end = pending.find("\r\n\r\n")) {
        pending.erase(0, end + 4);
        out += kResponse;
      }
      if (!out.empty()) {
        auto [wec, w] = co_await asio::async_write(socket, asio::buffer(out), kTuple);
        if (wec) co_return;
      }
    }
  }

  Loop loop_;
  tcp::acceptor acceptor_;
};

struct Latencies {
  std::mutex mu;
  std::vector<double> us;
  std::size_t errors = 0;
  void add(const std::vector<double>& more, std::size_t failed) {
    std::lock_guard lock(mu);
    us.insert(us.end(), more.begin(), more.end());
    errors += failed;
  }
  double percentile(double p) {
    if (us.empty()) return 0;
    std::sort(us.begin(), us.end());
    return us[std::min(us.size() - 1, static_cast<std::size_t>(p * static_cast<double>(us.size())))];
  }
};

// One client connection: requests back to back (interval zero) or one per `interval` from
// `start`, until `end`; latency from the planned start of each request.
asio::awaitable<void> client(std::uint16_t port, Clock::time_point start, Clock::time_point end,
                             Clock::duration interval, Latencies* out) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto [cec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, kTuple);
  std::vector<double> mine;
  std::size_t failed = 0;
  if (cec) {
    out->add(mine, 1);
    co_return;
  }
  socket.set_option(tcp::no_delay(true));
  asio::steady_timer timer(executor);
  char buffer[4096];
  auto planned = start;
  while (planned < end) {
    if (interval.count() > 0) {
      timer.expires_at(planned);
      co_await timer.async_wait(kTuple);
    } else {
      planned = Clock::now();
    }
    auto [wec, w] = co_await asio::async_write(socket, asio::buffer(kRequest), kTuple);
    std::size_t got = 0;
    boost::system::error_code rec = wec;
    while (!rec && got < kResponse.size()) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
      rec = ec;
      got += n;
    }
    if (rec) {
      ++failed;
      break;
    }
    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - planned).count());
    planned += interval;
  }
  out->add(mine, failed);
}

struct Load {
  double seconds = 0;
  std::size_t requests = 0;
  std::size_t errors = 0;
  double p50_us = 0;
  double p99_us = 0;
};

Load run_load(std::uint16_t port, int connections, double seconds, double rate) {
  Latencies latencies;
  const auto start = Clock::now() + std::chrono::milliseconds(50);
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const auto interval = rate > 0 ? std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(connections / rate))
                                 : Clock::duration::zero();
  {
    Loop loop(2);
    for (int i = 0; i < connections; ++i) {
      // Paced clients start spread over one interval, not all at once.
      const auto offset = rate > 0 ? interval * i / connections : Clock::duration::zero();
      asio::co_spawn(asio::make_strand(loop.io), client(port, start + offset, end, interval, &latencies),
                     asio::detached);
    }
    std::this_thread::sleep_until(end + std::chrono::seconds(2));
  }
  Load load;
  load.seconds = seconds;
  load.requests = latencies.us.size();
  load.errors = latencies.errors;
  load.p50_us = latencies.percentile(0.50);
  load.p99_us = latencies.percentile(0.99);
  return load;
}

void put(benchmark::State& state, const std::string& name, const Load& load, bool rate) {
  if (rate) state.counters[name + "_req_per_s"] = static_cast<double>(load.requests) / load.seconds;
  state.counters[name + "_p50_us"] = load.p50_us;
  state.counters[name + "_p99_us"] = load.p99_us;
  if (load.errors > 0) state.counters[name + "_errors"] = static_cast<double>(load.errors);
}

/// One load run straight at a web service, one through the copy proxy and one through a
/// vardune tunnel, with the same connections and rate; `cpu_s` is vardune's CPU for its run.
struct Trio {
  Load direct, floor, through;
  double cpu_s = 0;
};

std::optional<Trio> run_trio(benchmark::State& state, int connections, double seconds, int rate) {
  WebServer web;
  Trio trio;
  trio.direct = run_load(web.port(), connections, seconds, rate);
  {
    CopyProxy proxy(web.port());
    trio.floor = run_load(proxy.port(), connections, seconds, rate);
  }
  fake::FakeRelay relay(bench_relay_options());
  OwnerTunnel tunnel(relay, "http", web.port());
  if (!tunnel.online()) {
    state.SkipWithError("the tunnel did not come online");
    return std::nullopt;
  }
  const double before = tunnel.program().usage().cpu_s;
  trio.through = run_load(tunnel.visitor_port(), connections, seconds, rate);
  trio.cpu_s = tunnel.program().usage().cpu_s - before;
  return trio;
}

void BM_HttpRequests(benchmark::State& state) {
  const double seconds = bench_seconds(5);
  for (auto _ : state) {
    const auto trio = run_trio(state, 32, seconds, 0);
    if (!trio) return;
    state.SetIterationTime(seconds);
    put(state, "direct", trio->direct, true);
    put(state, "floor", trio->floor, true);
    put(state, "vardune", trio->through, true);
    const auto requests = static_cast<double>(trio->through.requests);
    state.counters["vardune_cpu_us_per_req"] = requests > 0 ? trio->cpu_s * 1e6 / requests : 0;
  }
}

void BM_HttpAddedLatency(benchmark::State& state) {
  const double seconds = bench_seconds(5);
  for (auto _ : state) {
    const auto trio = run_trio(state, 10, seconds, 1000);
    if (!trio) return;
    state.SetIterationTime(seconds);
    put(state, "direct", trio->direct, false);
    put(state, "floor", trio->floor, false);
    put(state, "vardune", trio->through, false);
    state.counters["floor_added_p99_us"] = trio->floor.p99_us - trio->direct.p99_us;
    state.counters["vardune_added_p99_us"] = trio->through.p99_us - trio->direct.p99_us;
  }
}

BENCHMARK(BM_HttpRequests)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_HttpAddedLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vardune::bench

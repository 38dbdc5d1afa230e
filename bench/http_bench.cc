// HTTP keep-alive requests through `vardune http`, next to the same load straight to the local
// web server and through the plain copy proxy, in one run.
//   BM_HttpRequests: 32 connections as fast as they go; requests per second, p50 and p99 latency
//     for each path, and the vardune process's CPU time per request.
//   BM_HttpAddedLatency: 1,000 requests per second spread over 10 connections, latency counted
//     from each request's planned start (so a late answer delays the ones behind it, as a
//     user would see it); p50 and p99 for each path and what vardune adds to the direct p99.
//     Two floors: the copy proxy alone, and two copy proxies in a row, the first where the relay
//     runs, which has the same hops as the tunnel (visitor -> relay -> client -> web server).
//     Each request carries its number, and the web server stamps when it read the request and
//     wrote the answer, so each path's slowest 1 % is split into: the load's own lateness
//     (timer and scheduling before the request left), the way in (to the web server) and the
//     way back (`<path>_tail_{late,in,out}_us`, means over that 1 %).
// With tls:1 the relay speaks wss:// (see RelayEnv); the direct path and the floors are the same
// in both runs.
// VARDUNE_BENCH_SECONDS sets the length of each timed phase (default 5 s); VARDUNE_BENCH_LOAD_CPUS
// keeps the load and the web server on some of this process's cores, the relay on the others.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <optional>

#include "base/as_tuple.h"
#include "process_harness.h"

namespace vardune::bench {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const std::string kResponse =
    "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nContent-Type: text/plain\r\n\r\nHello, world!";
constexpr std::string_view kNumberMark = "?n=";

// A request carrying its number, all of the same length.
std::string request_text(std::uint32_t number) {
  char text[96];
  const int n = std::snprintf(text, sizeof text, "GET /plaintext%s%08u HTTP/1.1\r\nHost: bench\r\n\r\n",
                              std::string(kNumberMark).c_str(), number);
  return std::string(text, static_cast<std::size_t>(n));
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// When each request of one load run was planned, left, reached the web server, was answered and
// came back. Requests past the capacity go unstamped.
class Stamps {
 public:
  enum Point { kPlanned, kSent, kServerIn, kServerOut, kDone, kPoints };
  static constexpr std::uint32_t kCapacity = 1 << 20;

  std::uint32_t take() { return next_.fetch_add(1, std::memory_order_relaxed); }
  void set(std::uint32_t n, Point point, std::int64_t ns) {
    if (n < kCapacity) table_[n][point].store(ns, std::memory_order_relaxed);
  }
  std::int64_t get(std::uint32_t n, Point point) const { return table_[n][point].load(std::memory_order_relaxed); }
  std::uint32_t count() const { return std::min(next_.load(), kCapacity); }
  void clear() {
    for (std::uint32_t n = 0; n < count(); ++n)
      for (auto& p : table_[n]) p.store(0, std::memory_order_relaxed);
    next_ = 0;
  }

 private:
  std::atomic<std::uint32_t> next_{0};
  std::vector<std::array<std::atomic<std::int64_t>, kPoints>> table_ =
      std::vector<std::array<std::atomic<std::int64_t>, kPoints>>(kCapacity);
};

Stamps& stamps() {
  static Stamps* s = new Stamps();
  return *s;
}

// The number in a request head, if it carries one.
std::optional<std::uint32_t> request_number(std::string_view head) {
  const auto at = head.find(kNumberMark);
  if (at == std::string_view::npos) return std::nullopt;
  std::uint32_t n = 0;
  const char* begin = head.data() + at + kNumberMark.size();
  const auto [end, ec] = std::from_chars(begin, head.data() + head.size(), n);
  if (ec != std::errc{}) return std::nullopt;
  return n;
}

// Runs an io_context on `threads` threads until destroyed, where the load runs.
class Loop {
 public:
  explicit Loop(int threads) : guard_(io.get_executor()) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] {
        pin_load();
        io.run();
      });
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
    std::vector<std::uint32_t> numbers;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
      if (ec) co_return;
      const auto read_at = now_ns();
      pending.append(buffer, n);
      std::string out;
      numbers.clear();
      for (auto end = pending.find("\r\n\r\n"); end != std::string::npos; end = pending.find("\r\n\r\n")) {
        if (auto number = request_number(std::string_view(pending).substr(0, end))) numbers.push_back(*number);
        pending.erase(0, end + 4);
        out += kResponse;
      }
      if (!out.empty()) {
        const auto write_at = now_ns();
        for (auto number : numbers) {
          stamps().set(number, Stamps::kServerIn, read_at);
          stamps().set(number, Stamps::kServerOut, write_at);
        }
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
    const std::uint32_t number = stamps().take();
    const std::string request = request_text(number);
    stamps().set(number, Stamps::kPlanned,
                 std::chrono::duration_cast<std::chrono::nanoseconds>(planned.time_since_epoch()).count());
    stamps().set(number, Stamps::kSent, now_ns());
    auto [wec, w] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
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
    stamps().set(number, Stamps::kDone, now_ns());
    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - planned).count());
    planned += interval;
  }
  out->add(mine, failed);
}

// Where the slowest 1 % of a run's requests spent their time, mean microseconds each.
struct Tail {
  double late_us = 0;  // planned start to leaving: the load's timer and scheduling
  double in_us = 0;    // leaving to the web server's read
  double out_us = 0;   // the web server's write to the whole answer read
};

struct Load {
  double seconds = 0;
  std::size_t requests = 0;
  std::size_t errors = 0;
  double p50_us = 0;
  double p99_us = 0;
  Tail tail;
};

Tail tail_of(const Stamps& s) {
  struct Split {
    double total, late, in, out;
  };
  std::vector<Split> all;
  for (std::uint32_t n = 0; n < s.count(); ++n) {
    const auto planned = s.get(n, Stamps::kPlanned);
    const auto sent = s.get(n, Stamps::kSent);
    const auto in = s.get(n, Stamps::kServerIn);
    const auto out = s.get(n, Stamps::kServerOut);
    const auto done = s.get(n, Stamps::kDone);
    if (planned == 0 || sent == 0 || in == 0 || out == 0 || done == 0) continue;
    all.push_back({(done - planned) / 1e3, (sent - planned) / 1e3, (in - sent) / 1e3, (done - out) / 1e3});
  }
  Tail tail;
  if (all.empty()) return tail;
  std::sort(all.begin(), all.end(), [](const Split& a, const Split& b) { return a.total > b.total; });
  const std::size_t slowest = std::max<std::size_t>(1, all.size() / 100);
  for (std::size_t i = 0; i < slowest; ++i) {
    tail.late_us += all[i].late / static_cast<double>(slowest);
    tail.in_us += all[i].in / static_cast<double>(slowest);
    tail.out_us += all[i].out / static_cast<double>(slowest);
  }
  return tail;
}

Load run_load(std::uint16_t port, int connections, double seconds, double rate) {
  Latencies latencies;
  stamps().clear();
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
  load.tail = tail_of(stamps());
  return load;
}

void put(benchmark::State& state, const std::string& name, const Load& load, bool rate) {
  if (rate) state.counters[name + "_req_per_s"] = static_cast<double>(load.requests) / load.seconds;
  state.counters[name + "_p50_us"] = load.p50_us;
  state.counters[name + "_p99_us"] = load.p99_us;
  if (!rate) {
    state.counters[name + "_tail_late_us"] = load.tail.late_us;
    state.counters[name + "_tail_in_us"] = load.tail.in_us;
    state.counters[name + "_tail_out_us"] = load.tail.out_us;
  }
  if (load.errors > 0) state.counters[name + "_errors"] = static_cast<double>(load.errors);
}

/// One load run straight at a web service, one through the copy proxy and one through a
/// vardune tunnel, with the same connections and rate; `cpu_s` is vardune's CPU for its run.
struct Trio {
  Load direct, floor, floor2, through;
  double cpu_s = 0;
};

std::optional<Trio> run_trio(benchmark::State& state, int connections, double seconds, int rate,
                             bool tls, bool two_hop_floor = false) {
  WebServer web;
  Trio trio;
  trio.direct = run_load(web.port(), connections, seconds, rate);
  {
    CopyProxy proxy(web.port());
    trio.floor = run_load(proxy.port(), connections, seconds, rate);
  }
  if (two_hop_floor) {
    CopyProxy client_side(web.port());
    CopyProxy relay_side(client_side.port(), true);
    trio.floor2 = run_load(relay_side.port(), connections, seconds, rate);
  }
  fake::FakeRelay relay(bench_relay_options(tls));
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
    const auto trio = run_trio(state, 32, seconds, 0, state.range(0) != 0);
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
    const auto trio = run_trio(state, 10, seconds, 1000, state.range(0) != 0, true);
    if (!trio) return;
    state.SetIterationTime(seconds);
    put(state, "direct", trio->direct, false);
    put(state, "floor", trio->floor, false);
    put(state, "floor2", trio->floor2, false);
    put(state, "vardune", trio->through, false);
    state.counters["floor_added_p99_us"] = trio->floor.p99_us - trio->direct.p99_us;
    state.counters["floor2_added_p99_us"] = trio->floor2.p99_us - trio->direct.p99_us;
    state.counters["vardune_added_p99_us"] = trio->through.p99_us - trio->direct.p99_us;
  }
}

BENCHMARK(BM_HttpRequests)->ArgName("tls")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_HttpAddedLatency)->ArgName("tls")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vardune::bench

// Many tunnels in one process: `vardune start` with a manifest of N http tunnels against the
// fake relay (in this process; run it with `taskset` on other cores than VARDUNE_BENCH_CPUS).
// Counters, each phase from the moment it starts:
//   start:  first_online_s, all_online_s, start_cpu_s (the program's CPU until all are online),
//           failed (tunnels that gave up), start_peak_MiB (the program's peak resident memory);
//   steady: steady_MiB (resident memory once everything is online and quiet),
//           idle_ms_per_s_per_tunnel (the program's CPU while nothing happens but keepalives, over
//           40 s, two of their periods, per tunnel);
//   storm:  the relay drops every connection at once; storm_all_back_s, storm_cpu_s,
//           storm_peak_MiB, storm_retries (reconnect attempts that failed and were retried);
//   stop:   Ctrl+C; stop_s until the program has ended, stop_byes the tunnels whose "bye" the
//           relay got.
// With tls:1 the relay speaks wss:// (see RelayEnv): the difference of steady_MiB between the two
// runs of one size, over the tunnels, is what an idle TLS connection costs above a plain one.
// relay_start_cpu_s and relay_storm_cpu_s are this process's CPU in those phases (the relay, and
// the polling of its table): when they come near the phase's time, the relay was the limit.
// A phase that does not finish within VARDUNE_BENCH_LIMIT seconds (120) is reported with what
// it reached (online / back counters) instead of its time.
// BM_IdleTunnel: the CPU of one idle `vardune http` tunnel, in ms per second, and how often its
// threads woke (over 40 s: two keepalive periods).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "process_harness.h"

namespace vardune::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPoll = 50ms;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double phase_limit_s() {
  if (const char* env = std::getenv("VARDUNE_BENCH_LIMIT")) return std::atof(env);
  return 120;
}

// Every tunnel holds a socket in the program and three in the relay (its link and its visitor
// listeners): more than the usual soft limit of 1024.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  }
  return {};
}

double peak_mib(pid_t pid) { return std::atof(status_field(pid, "VmHWM").c_str()) / 1024.0; }

// Starts a new peak: the kernel's high-water mark goes back to the present resident size.
void reset_peak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

struct ThreadsRun {
  double cpu_s = 0;         // to the nanosecond: clock ticks are too coarse for one idle tunnel
  unsigned long long runs = 0;  // times a thread was put on a core: its wake-ups, when idle
};

// Of the threads the program has now, from the scheduler's own counts.
ThreadsRun threads_run(pid_t pid) {
  ThreadsRun total;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ns = 0, waited = 0, runs = 0;
    if (in >> ns >> waited >> runs) {
      total.cpu_s += static_cast<double>(ns) / 1e9;
      total.runs += runs;
    }
  }
  return total;
}

double threads_cpu_s(pid_t pid) { return threads_run(pid).cpu_s; }

bool running(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid) + "/stat") &&
                                  status_field(pid, "State").find('Z') == std::string::npos; }

// A manifest of `n` http tunnels towards a port where nothing needs to answer: coming online
// does not touch the local service.
fs::path write_manifest(const fs::path& dir, int n) {
  fs::create_directories(dir);
  const fs::path path = dir / "tunnels.yml";
  std::ofstream out(path);
  out << "tunnels:\n";
  for (int i = 0; i < n; ++i) out << "  t" << i << ":\n    http: " << 20000 + i % 1000 << "\n";
  return path;
}

struct Reached {
  int online = 0;
  double first_s = -1;
  double all_s = -1;
};

// Polls the relay until `done` holds for every tunnel (or the limit passes, or the program ends).
template <class Done>
Reached watch(fake::FakeRelay& relay, const Program& program, int n, Done done) {
  Reached reached;
  const auto start = Clock::now();
  while (seconds_since(start) < phase_limit_s() && running(program.pid())) {
    int online = 0;
    for (const auto& t : relay.tunnels())
      if (done(t)) ++online;
    reached.online = online;
    if (online > 0 && reached.first_s < 0) reached.first_s = seconds_since(start);
    if (online >= n) {
      reached.all_s = seconds_since(start);
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  return reached;
}

void BM_StartUp(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool tls = state.range(1) != 0;
  raise_open_file_limit();
  for (auto _ : state) {
    auto options = bench_relay_options(tls);
    fake::FakeRelay relay(options);
    const RelayEnv env(relay);
    const fs::path dir = fs::temp_directory_path() / ("vardune-startup-" + std::to_string(std::random_device{}()));
    const fs::path manifest = write_manifest(dir, n);
    const double relay_cpu_before = own_cpu_s();

    Program program({"start", "--config", manifest.string()}, env.vars());
    const Reached started = watch(relay, program, n, [](const fake::TunnelView& t) { return t.owner_link != 0; });
    const double start_cpu = program.usage().cpu_s;
    const double relay_start_cpu = own_cpu_s() - relay_cpu_before;
    const double start_peak = peak_mib(program.pid());
    const std::size_t failed = count(program.out(), "] failed: ");

    // Quiet: nothing but the keepalives (the window covers two of their periods).
    std::this_thread::sleep_for(3s);
    const double steady = static_cast<double>(program.usage().rss_kib) / 1024.0;
    const double idle_cpu_before = threads_cpu_s(program.pid());
    const double idle_seconds = bench_seconds(40);
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
    const double idle_cpu = threads_cpu_s(program.pid()) - idle_cpu_before;

    // The storm: every link dropped at once; each tunnel is back once the relay has seen it
    // register again.
    std::map<std::string, int> registrations;
    for (const auto& t : relay.tunnels()) registrations[t.id] = t.registrations;
    const std::size_t retries_before = count(program.out(), "] reconnecting in ");
    reset_peak(program.pid());
    const double storm_cpu_before = program.usage().cpu_s;
    const double relay_storm_before = own_cpu_s();
    relay.drop_connections();
    const Reached back = watch(relay, program, n, [&](const fake::TunnelView& t) {
      auto it = registrations.find(t.id);
      return t.owner_link != 0 && it != registrations.end() && t.registrations > it->second;
    });
    const double storm_cpu = program.usage().cpu_s - storm_cpu_before;
    const double relay_storm_cpu = own_cpu_s() - relay_storm_before;
    const double storm_peak = peak_mib(program.pid());
    const std::size_t retries = count(program.out(), "] reconnecting in ") - retries_before;

    const std::size_t byes_before = relay.log().texts_in("bye").size();
    const double stop_s = program.interrupt();
    const std::size_t byes = relay.log().texts_in("bye").size() - byes_before;

    state.SetIterationTime(started.all_s > 0 ? started.all_s : phase_limit_s());
    state.counters["first_online_s"] = started.first_s;
    state.counters["all_online_s"] = started.all_s;
    state.counters["online"] = started.online;
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["start_cpu_s"] = start_cpu;
    state.counters["start_peak_MiB"] = start_peak;
    state.counters["steady_MiB"] = steady;
    state.counters["idle_ms_per_s_per_tunnel"] = 1000.0 * idle_cpu / idle_seconds / n;
    state.counters["storm_all_back_s"] = back.all_s;
    state.counters["storm_back"] = back.online;
    state.counters["storm_cpu_s"] = storm_cpu;
    state.counters["storm_peak_MiB"] = storm_peak;
    state.counters["storm_retries"] = static_cast<double>(retries);
    state.counters["relay_start_cpu_s"] = relay_start_cpu;
    state.counters["relay_storm_cpu_s"] = relay_storm_cpu;
    state.counters["stop_s"] = stop_s;
    state.counters["stop_byes"] = static_cast<double>(byes);
    if (const char* keep = std::getenv("VARDUNE_BENCH_SHOW_OUTPUT")) {
      if (*keep == '1') std::fprintf(stderr, "%s\n", program.out().c_str());
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

BENCHMARK(BM_StartUp)
    ->ArgNames({"tunnels", "tls"})->ArgsProduct({{500, 2000}, {0, 1}})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_IdleTunnel(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  for (auto _ : state) {
    fake::FakeRelay relay(bench_relay_options(tls));
    OwnerTunnel tunnel(relay, "http", 20000);
    if (!tunnel.online()) {
      state.SkipWithError("the tunnel did not come online");
      return;
    }
    std::this_thread::sleep_for(2s);
    const ThreadsRun before = threads_run(tunnel.program().pid());
    const double seconds = bench_seconds(40);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const ThreadsRun after = threads_run(tunnel.program().pid());
    state.SetIterationTime(seconds);
    state.counters["idle_ms_per_s"] = 1000.0 * (after.cpu_s - before.cpu_s) / seconds;
    state.counters["wakeups_per_s"] = static_cast<double>(after.runs - before.runs) / seconds;
  }
}

BENCHMARK(BM_IdleTunnel)->ArgName("tls")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vardune::bench

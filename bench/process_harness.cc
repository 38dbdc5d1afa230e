/*
 * Runs the program under test as a child process with a private home directory and captured
 * output, stops it with SIGINT and then SIGKILL, and reads its CPU time and resident memory from
 * /proc. CPU pinning comes from environment variables; the child's core set is parsed before fork
 * because the child makes only system calls before exec. RelayEnv builds the variables that point
 * the program at the fake relay, and OwnerTunnel starts the program with them and waits until the
 * relay and the program's output both show the tunnel. CopyProxy is the blocking floor it is
 * compared with, and SyscallCount attaches perf to a process until stop().
 */
#include "process_harness.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace vardune::bench {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The same token goes to the relay through bench_relay_options and to the program through
// RelayEnv, so the relay accepts the program's connection.
constexpr const char* kToken = "bench-token";

// Otherwise the VARDUNE_BINARY path fixed when this file was built.
std::string binary() {
  if (const char* env = std::getenv("VARDUNE_BENCH_BINARY")) return env;
  return VARDUNE_BINARY;
}

// A file that cannot be opened yields an empty string, so callers see no output rather than an
// error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

namespace {

// Accepts comma-separated cores and ranges: "6-7,9" sets cores 6, 7 and 9. An unset or empty
// variable gives nullopt, which means no pinning.
std::optional<cpu_set_t> cpus_from(const char* variable) {
  const char* env = std::getenv(variable);
  if (env == nullptr || *env == '\0') return std::nullopt;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream list(env);
  for (std::string part; std::getline(list, part, ',');) {
    const auto dash = part.find('-');
    const int first = std::atoi(part.substr(0, dash).c_str());
    const int last = dash == std::string::npos ? first : std::atoi(part.substr(dash + 1).c_str());
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
  }
  return set;
}

// Parsed once, before any fork: the child may only make plain system calls.
const std::optional<cpu_set_t>& under_test_cpus() {
  // A function-local static is initialised on the first call only, so later calls, including the
  // one in the forked child, just read it.
  static const std::optional<cpu_set_t> cpus = cpus_from("VARDUNE_BENCH_CPUS");
  return cpus;
}

}  // namespace

// Run in the child before execve, the affinity carries over into the exec'd program and all of its
// threads.
void pin_under_test() {
  // 0 is the calling thread: the whole child before exec, one copying thread in the floor.
  if (const auto& cpus = under_test_cpus()) ::sched_setaffinity(0, sizeof *cpus, &*cpus);
}

// Parsed on the first call, unlike under_test_cpus, because it is never used in a forked child.
void pin_load() {
  static const std::optional<cpu_set_t> cpus = cpus_from("VARDUNE_BENCH_LOAD_CPUS");
  if (cpus) ::sched_setaffinity(0, sizeof *cpus, &*cpus);
}

ProcessUsage usage_of(pid_t pid) {
  ProcessUsage usage;
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  // Fields after the command name, which may hold blanks: state is the 3rd field, utime the 14th.
  const auto close = stat.rfind(')');
  if (close != std::string::npos) {
    // rfind finds the last ')', so a name such as "a) b" cannot shift the fields. Skipping ") "
    // puts the state letter first, which the loop counts as field 3. utime and stime are fields 14
    // and 15, in clock ticks.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    // For example, 250 ticks at 100 ticks per second is 2.5 s. If the process is gone, the file is
    // empty and cpu_s stays 0.
    usage.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // The line reads "VmRSS:   1234 kB". stol skips the blanks and stops before " kB".
    if (line.starts_with("VmRSS:")) usage.rss_kib = std::stol(line.substr(6));
  }
  return usage;
}

double own_cpu_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A new thread's clock starts at zero, so one reading at the end of a thread gives all it used.
double thread_cpu_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::size_t bench_bytes(std::size_t fallback) {
  if (const char* env = std::getenv("VARDUNE_BENCH_BYTES")) return std::strtoull(env, nullptr, 10);
  return fallback;
}

double bench_seconds(double fallback) {
  if (const char* env = std::getenv("VARDUNE_BENCH_SECONDS")) return std::strtod(env, nullptr);
  return fallback;
}

Program::Program(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // A random suffix keeps runs that overlap from sharing a home. Everything below it is removed by
  // the destructor.
  dir_ = fs::temp_directory_path() / ("vardune-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir_ / "config");
  // The child gets only these variables plus `env`, none of this process's own. HOME and
  // XDG_CONFIG_HOME keep any configuration the program writes inside dir_.
  std::vector<std::string> environment = {"HOME=" + dir_.string(), "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                          "NO_COLOR=1", "PATH=/usr/bin:/bin"};
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<std::string> arguments{binary()};
  arguments.insert(arguments.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // The pointers refer to the strings in `arguments` and `environment`. They are built before fork
  // so the child does not allocate.
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = (dir_ / "out").string();
  const std::string err = (dir_ / "err").string();
  (void)under_test_cpus();
  // The child sends its stdin to /dev/null and stdout and stderr to the files that out() reads. If
  // execve fails, it leaves through _exit(127) without running the copied objects' destructors.
  // The parent returns without waiting for the program to start.
  pid_ = ::fork();
  if (pid_ == 0) {
    pin_under_test();
    const int null = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

// A program still running gets the same Ctrl+C and kill sequence as interrupt().
Program::~Program() {
  if (pid_ > 0) interrupt();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

double Program::interrupt(std::chrono::milliseconds limit) {
  // A program already stopped or never started returns -1 at once.
  if (pid_ <= 0) return -1;
  const auto start = std::chrono::steady_clock::now();
  ::kill(pid_, SIGINT);
  int status = 0;
  double seconds = -1;
  for (;;) {
    // Polls every 1 ms. Any nonzero result, the pid or -1 on error, ends the wait.
    if (::waitpid(pid_, &status, WNOHANG) != 0) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      break;
    }
    // Past `limit` the child is killed and reaped with a blocking wait, and -1 is returned.
    if (std::chrono::steady_clock::now() > start + limit) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  // Resets the pid so the destructor does not signal a pid that may be reused.
  pid_ = -1;
  return seconds;
}

std::string Program::out() const { return slurp(dir_ / "out"); }

// Rereads the whole output file every 10 ms, so text written in pieces is still found.
bool Program::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

fake::FakeRelayOptions bench_relay_options(bool tls) {
  fake::FakeRelayOptions options;
  options.tls = tls;
  options.token = kToken;
  options.log_data_frames = false;
  options.report_visitors = false;
  return options;
}

RelayEnv::RelayEnv(const RelayFront& front) {
  vars_.push_back("VARDUNE_SERVER=" + front.url);
  vars_.emplace_back("VARDUNE_TOKEN=");
  vars_.back() += kToken;
  if (front.cert_pem.empty()) return;
  trusted_ = fs::temp_directory_path() / ("vardune-bench-relay-" + std::to_string(std::random_device{}()) + ".pem");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // any program reads it.
  std::ofstream(trusted_) << front.cert_pem;
  vars_.push_back("SSL_CERT_FILE=" + trusted_.string());
}

RelayEnv::~RelayEnv() {
  std::error_code ignored;
  if (!trusted_.empty()) fs::remove(trusted_, ignored);
}

// env_ is declared before program_, so its variables exist when the program is started.
OwnerTunnel::OwnerTunnel(fake::FakeRelay& relay, const std::string& mode, std::uint16_t port, const RelayFront& front)
    : env_(front), program_({mode, std::to_string(port), "--plain"}, env_.vars()) {
  tunnel_ = relay.wait_for_tunnel({}, 20s);
  // The tunnel counts only if the program has also printed its ready line. Otherwise online() is
  // false.
  if (tunnel_ && !program_.wait_for_output("Press Ctrl+C to stop.")) tunnel_.reset();
}

CopyProxy::CopyProxy(std::uint16_t target, bool beside_relay)
    : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), target_(target), beside_relay_(beside_relay) {
  port_ = acceptor_.local_endpoint().port();
  accept_thread_ = std::thread([this] {
    for (;;) {
      auto visitor = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*visitor, ec);
      // stopping_ is checked after accept returns, so the connection stop() makes ends the loop
      // instead of being proxied.
      if (ec || stopping_) return;
      auto local = std::make_shared<tcp::socket>(io_);
      local->connect({asio::ip::address_v4::loopback(), target_}, ec);
      // If the target refuses, the visitor socket is released when its last shared_ptr goes out of
      // scope.
      if (ec) continue;
      visitor->set_option(tcp::no_delay(true));
      local->set_option(tcp::no_delay(true));
      // Held because stop() shuts these sockets down under the same mutex.
      std::lock_guard lock(mu_);
      sockets_.push_back(visitor);
      sockets_.push_back(local);
      threads_.emplace_back([this, visitor, local] { copy(visitor, local); });
      threads_.emplace_back([this, visitor, local] { copy(local, visitor); });
    }
  });
}

void CopyProxy::stop() {
  // A second call, such as the destructor after an explicit stop(), returns at once.
  if (stopping_.exchange(true)) return;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  // Wakes the accept call.
  {
    asio::io_context io;
    tcp::socket poke(io);
    poke.connect({asio::ip::address_v4::loopback(), port_}, ignored);
  }
  accept_thread_.join();
  {
    std::lock_guard lock(mu_);
    // Shutting both directions wakes the reads blocked in copy(), so the joins below can finish.
    for (auto& s : sockets_) s->shutdown(tcp::socket::shutdown_both, ignored);
  }
  for (auto& t : threads_) t.join();
}

void CopyProxy::copy(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  if (!beside_relay_) pin_under_test();
  std::vector<char> buffer(65536);
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n = from->read_some(asio::buffer(buffer), ec);
    // An error from the read or the write ends the loop. End of stream arrives as an error from
    // read_some.
    if (n > 0) asio::write(*to, asio::buffer(buffer.data(), n), ec);
    if (ec) break;
  }
  // Half-closing passes the end of stream on, so the peer's reads finish too.
  to->shutdown(tcp::socket::shutdown_send, ec);
  // Adds this thread's whole CPU time in microseconds, as it ends.
  cpu_us_ += static_cast<std::uint64_t>(thread_cpu_s() * 1e6);
}

SyscallCount::SyscallCount(pid_t pid) {
  const char* on = std::getenv("VARDUNE_BENCH_SYSCALLS");
  // Without the variable, perf is not started and every count stays -1.
  if (!on || std::string(on) != "1") return;
  out_ = fs::temp_directory_path() / ("vardune-bench-perf-" + std::to_string(pid) + ".txt");
  // -x, makes perf write comma-separated lines to the file. -p attaches it to the running process.
  std::vector<std::string> args = {"perf", "stat", "-x,", "-o", out_.string(), "-p", std::to_string(pid), "-e"};
  std::string events;
  // Builds "syscalls:sys_enter_sendmsg,syscalls:sys_enter_sendto,..." with no leading comma.
  for (const char* call : {"sendmsg", "sendto", "write", "writev", "recvfrom", "recvmsg", "read", "readv", "epoll_wait"})
    events += std::string(events.empty() ? "" : ",") + "syscalls:sys_enter_" + call;
  args.push_back(events);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  perf_ = ::fork();
  if (perf_ == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp("perf", argv.data());
    ::_exit(127);
  }
  // perf needs a moment to attach; what the process does meanwhile is not counted.
  std::this_thread::sleep_for(200ms);
}

void SyscallCount::stop() {
  if (perf_ <= 0) return;
  ::kill(perf_, SIGINT);
  int status = 0;
  ::waitpid(perf_, &status, 0);
  perf_ = -1;
  std::istringstream lines(slurp(out_));
  writes_ = reads_ = waits_ = 0;
  for (std::string line; std::getline(lines, line);) {
    const auto comma = line.find(',');
    const auto at = line.find("sys_enter_");
    if (comma == std::string::npos || at == std::string::npos) continue;
    // The count is the first field. For "1234,,syscalls:sys_enter_read,..." n is 1234 and call is
    // "read"; the 10 skips "sys_enter_".
    const double n = std::atof(line.substr(0, comma).c_str());
    const std::string call = line.substr(at + 10, line.find(',', at) - at - 10);
    if (call == "sendmsg" || call == "sendto" || call == "write" || call == "writev") writes_ += n;
    else if (call == "epoll_wait") waits_ += n;
    else reads_ += n;
  }
  std::error_code ignored;
  fs::remove(out_, ignored);
}

tcp::socket connect_loopback(asio::io_context& io, std::uint16_t port) {
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  socket.set_option(tcp::no_delay(true));
  return socket;
}

// Takes a TCP port from the kernel and keeps it only if UDP can bind it too. Both sockets close at
// the end of each pass, so the port is only known to be free at that moment.
std::uint16_t free_port() {
  for (;;) {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    const auto port = a.local_endpoint().port();
    boost::system::error_code ec;
    asio::ip::udp::socket u(io);
    u.open(asio::ip::udp::v4(), ec);
    u.bind({asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) return port;
  }
}

}  // namespace vardune::bench

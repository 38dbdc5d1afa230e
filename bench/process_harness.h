// What the end-to-end benchmarks share: the real `vardune` program run as a child process
// against the fake relay (in this process, on a thread of its own), its CPU time and resident
// memory read from /proc, and the plain programs it is compared with (a blocking copy proxy as
// the floor, local services standing in for the user's).
//
// The binary is the one built next to the benchmarks, or VARDUNE_BENCH_BINARY when set (to
// measure an older build with the same benchmark).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_relay.h"

namespace vardune::bench {

/// CPU seconds (user and system, every thread) and resident memory of a process.
struct ProcessUsage {
  double cpu_s = 0;
  long rss_kib = 0;
};
ProcessUsage usage_of(pid_t pid);

/// Pins the calling thread (0: this process's main thread before exec) to the cores in
/// VARDUNE_BENCH_CPUS ("6-7", "6,7"), where the program under test and the floor run, apart
/// from the relay and the load that run wherever this process was started (e.g. taskset -c 4-5).
/// Without the variable nothing is pinned.
void pin_under_test();

/// Pins the calling thread to the cores in VARDUNE_BENCH_LOAD_CPUS, if set: the load generator
/// and the local services there, so that the relay has the rest of this process's cores to
/// itself, as a relay on a machine of its own would.
void pin_load();

/// CPU seconds this whole process (relay, load, local services) has used so far.
double own_cpu_s();

/// CPU seconds the calling thread has used so far.
double thread_cpu_s();

/// Bytes per run, from VARDUNE_BENCH_BYTES or `fallback`.
std::size_t bench_bytes(std::size_t fallback);
/// Seconds per timed phase, from VARDUNE_BENCH_SECONDS or `fallback`.
double bench_seconds(double fallback);

/// The program under test, started with a private home; killed (after a Ctrl+C) when destroyed.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::vector<std::string>& env);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  ProcessUsage usage() const { return usage_of(pid_); }
  std::string out() const;
  /// Waits until standard output holds `text`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  /// Ctrl+C, as a user stops it: the seconds until the program has ended, or -1 when it had not
  /// after `limit` (it is killed then).
  double interrupt(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

/// Where the program reaches the relay: the server's address and, over TLS, the certificate it
/// shows (empty for plain). The relay's own, or a TLS terminator's that stands in front of it.
struct RelayFront {
  std::string url;
  std::string cert_pem;

  static RelayFront of(const fake::FakeRelay& relay) { return {relay.url(), relay.tls() ? relay.cert_pem() : ""}; }
};

/// What points the program at the relay through `front`: its URL and the benchmarks' device
/// token, and for TLS its certificate as the one trusted root (SSL_CERT_FILE). The program then
/// checks the certificate as it does by default (chain and name), so a TLS run costs what users
/// pay; accepting any certificate would leave the check out. The file lives as long as this.
class RelayEnv {
 public:
  explicit RelayEnv(const RelayFront& front);
  explicit RelayEnv(const fake::FakeRelay& relay) : RelayEnv(RelayFront::of(relay)) {}
  ~RelayEnv();
  RelayEnv(const RelayEnv&) = delete;
  RelayEnv& operator=(const RelayEnv&) = delete;
  const std::vector<std::string>& vars() const { return vars_; }

 private:
  std::filesystem::path trusted_;
  std::vector<std::string> vars_;
};

/// A relay and an owner tunnel (`vardune <mode> <port> --plain`) forwarding to 127.0.0.1:port.
class OwnerTunnel {
 public:
  OwnerTunnel(fake::FakeRelay& relay, const std::string& mode, std::uint16_t port, const RelayFront& front);
  OwnerTunnel(fake::FakeRelay& relay, const std::string& mode, std::uint16_t port)
      : OwnerTunnel(relay, mode, port, RelayFront::of(relay)) {}
  bool online() const { return tunnel_.has_value(); }
  std::uint16_t visitor_port() const { return tunnel_ ? tunnel_->visitor_port : 0; }
  const std::string& connect_url() const { return tunnel_->connect_url; }
  Program& program() { return program_; }

 private:
  RelayEnv env_;
  Program program_;
  std::optional<fake::TunnelView> tunnel_;
};

/// The system calls a process makes, counted by `perf stat` (its syscall trace points) from
/// construction to stop(), when VARDUNE_BENCH_SYSCALLS=1 and perf can count them; otherwise
/// every count is -1.
class SyscallCount {
 public:
  explicit SyscallCount(pid_t pid);
  ~SyscallCount() { stop(); }
  SyscallCount(const SyscallCount&) = delete;
  SyscallCount& operator=(const SyscallCount&) = delete;
  void stop();
  /// Writes to sockets (sendmsg, sendto, write, writev) and reads from them (recvfrom, recvmsg,
  /// read, readv), and waits for events (epoll_wait).
  double writes() const { return writes_; }
  double reads() const { return reads_; }
  double waits() const { return waits_; }

 private:
  pid_t perf_ = -1;
  std::filesystem::path out_;
  double writes_ = -1;
  double reads_ = -1;
  double waits_ = -1;
};

/// The relay the benchmarks run against; with `tls` it speaks wss:// with a certificate made for
/// the run.
fake::FakeRelayOptions bench_relay_options(bool tls = false);

/// The floor: a plain user-space copy proxy outside any runtime, blocking sockets and one
/// thread per direction. Counts the CPU time of its copying threads. Its copies run where the
/// program under test runs, or, with `beside_relay`, where this process runs (a stand-in for the
/// relay's own hop).
class CopyProxy {
 public:
  explicit CopyProxy(std::uint16_t target, bool beside_relay = false);
  ~CopyProxy() { stop(); }
  std::uint16_t port() const { return port_; }
  /// Stops accepting and waits until every copy has ended.
  void stop();
  /// CPU seconds of the copies that have ended.
  double cpu_s() const { return cpu_us_.load() / 1e6; }

 private:
  void copy(std::shared_ptr<boost::asio::ip::tcp::socket> from, std::shared_ptr<boost::asio::ip::tcp::socket> to);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t target_;
  bool beside_relay_ = false;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> cpu_us_{0};
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
};

/// Connects to 127.0.0.1:port with Nagle off.
boost::asio::ip::tcp::socket connect_loopback(boost::asio::io_context& io, std::uint16_t port);

/// A free loopback port (TCP and UDP both free at the time of the call).
std::uint16_t free_port();

}  // namespace vardune::bench

// A whole tunnel under load, in this process: an HTTP download from a local server through
// run_session and the fake relay. Reports the throughput and the CPU time the client's runtime
// threads spend per GiB (the relay, the local server and the visitor run on threads of their own
// and are not counted). The program itself against an honest floor is in transfer_bench.cc.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "base/as_tuple.h"
#include "base/runtime.h"
#include "base/task.h"
#include "support/fake_relay.h"
#include "tunnel/session.h"
#include "worker_clock.h"

namespace vardune {
namespace {

namespace asio = boost::asio;
using TcpSocket = asio::ip::tcp::socket;
using TcpAcceptor = asio::ip::tcp::acceptor;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Each answer's body is 64 MiB (67,108,864 bytes), sent below as 64 writes of a 1 MiB block; the
// block size divides it evenly, so the body is exactly this long.
constexpr std::uint64_t kDownload = 64ull << 20;

// Serves kDownload bytes as one HTTP answer per connection, on its own thread.
class DownloadServer {
 public:
  DownloadServer() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    // The accept loop is spawned before run() starts, so the context has work and run() does not
    // return at once.
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DownloadServer() {
    // stop() makes run() return, leaving the accept loop and any serving coroutines suspended; the
    // join then waits for the server thread.
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      // With kTuple a failed accept yields an error code instead of throwing, and it ends the
      // accept loop.
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  // One read of up to 1024 bytes stands in for the request: its content is not parsed, and any
  // bytes at all get the full answer.
  static asio::awaitable<void> serve(TcpSocket socket) {
    char request[1024];
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(request), kTuple);
    if (ec) co_return;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kDownload) + "\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(head), kTuple);
    const std::string block(1 << 20, 'x');
    for (std::uint64_t sent = 0; sent < kDownload; sent += block.size()) {
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(block), kTuple);
      if (wec) co_return;
    }
    // After the body, only the sending side is shut, and one more read waits for the visitor to
    // end its side before the socket goes out of scope.
    boost::system::error_code ignored;
    socket.shutdown(TcpSocket::shutdown_send, ignored);
    char rest[64];
    co_await socket.async_read_some(asio::buffer(rest), kTuple);
  }

  asio::io_context io_;
  TcpAcceptor acceptor_;
  std::thread thread_;
};

// One visitor download through `port`; the bytes received.
std::uint64_t download(std::uint16_t port) {
  asio::io_context io;
  TcpSocket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  const std::string request = "GET /big HTTP/1.1\r\nHost: bench\r\n\r\n";
  asio::write(s, asio::buffer(request));
  std::vector<char> buffer(1 << 20);
  std::uint64_t total = 0;
  boost::system::error_code ec;
  while (!ec) total += s.read_some(asio::buffer(buffer), ec);
  return total;
}

void report(benchmark::State& state, std::uint64_t bytes, double cpu) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // CPU seconds divided by GiB moved; for example, 0.5 s over 1 GiB of bytes gives 0.5.
  state.counters["client_cpu_s_per_GiB"] = cpu / (static_cast<double>(bytes) / (1ull << 30));
}

void BM_TunnelHttpDownload(benchmark::State& state) {
  fake::FakeRelayOptions options;
  options.token = "bench";
  options.log_data_frames = false;
  options.report_visitors = false;
  fake::FakeRelay relay(options);
  // The home directory is named after this process's id, so that runs in separate processes do not
  // share it. The variables are set before the session task is spawned below.
  const auto home = std::filesystem::temp_directory_path() / ("vardune-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  ::setenv("VARDUNE_SERVER", relay.url().c_str(), 1);
  ::setenv("VARDUNE_TOKEN", "bench", 1);

  DownloadServer server;
  Runtime rt(4);
  WorkerClock clock(rt);
  auto [stop_tx, stop] = signals::stop_signal();
  auto [events_tx, events] = unbounded_channel<tunnel::TunnelEvent>();
  spec::TunnelSpec spec;
  spec.target = spec::TargetAddr{"127.0.0.1", server.port(), false};
  std::promise<void> done;
  auto task = spawn(rt.executor(), [](spec::TunnelSpec spec, UnboundedSender<tunnel::TunnelEvent> tx,
                                      signals::StopSignal stop, std::promise<void>* done) -> asio::awaitable<void> {
    const auto target = std::get<spec::TargetAddr>(spec.target);
    (void)co_await tunnel::run_session(std::move(spec), target, std::move(tx), std::move(stop));
    done->set_value();
  }(spec, std::move(events_tx), std::move(stop), &done));
  auto tunnel = relay.wait_for_tunnel();
  if (!tunnel) {
    state.SkipWithError("the tunnel did not come online");
    return;
  }

  std::uint64_t bytes = 0;
  // Only the download loop falls between the two clock readings, so setup and shutdown are not
  // counted.
  const double cpu_before = clock.seconds();
  for (auto _ : state) bytes += download(tunnel->visitor_port);
  report(state, bytes, clock.seconds() - cpu_before);

  // The stop signal asks the session to end; the wait gives it up to 10 s before the home
  // directory is removed.
  stop_tx.set();
  done.get_future().wait_for(10s);
  std::filesystem::remove_all(home);
}
// UseRealTime reports wall-clock time per iteration, the measure that SetBytesProcessed's
// throughput is based on.
BENCHMARK(BM_TunnelHttpDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vardune

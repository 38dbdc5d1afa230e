// What one HTTP request through `vardune http` costs the program in CPU, with the relay reporting
// each request to it (a "request" control message after every answer, as a relay that keeps a
// request log does) and without. Keep-alive connections send their requests back to back to a
// local web server in this process; the relay reports on the load's behalf once each answer is
// back. Counters: vardune_cpu_us_per_req (user and system, every thread of the program),
// req_per_s. With tls:1 the relay speaks wss:// (see RelayEnv).
// VARDUNE_BENCH_REQUESTS sets the requests per run (default 40,000, over 8 connections).
#include <benchmark/benchmark.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <sys/socket.h>
#include <thread>

#include "process_harness.h"

namespace vardune::bench {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr int kConnections = 8;
const std::string kRequest = "GET /plaintext HTTP/1.1\r\nHost: bench\r\n\r\n";
const std::string kResponse =
    "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nContent-Type: text/plain\r\n\r\nHello, world!";
// A report as a relay writes one: every member the program reads.
const std::string kReport =
    R"({"type":"request","kind":"http","method":"GET","path":"/plaintext","status":200,)"
    R"("duration":1,"ip":"127.0.0.1","flags":[]})";

std::size_t requests_per_run() {
  if (const char* env = std::getenv("VARDUNE_BENCH_REQUESTS")) return std::strtoull(env, nullptr, 10);
  return 40'000;
}

// The local web server: one blocking thread per connection, one answer per request head.
class WebServer {
 public:
  WebServer() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    port = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (int i = 0; i < kConnections; ++i) {
        auto socket = std::make_shared<tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*socket, ec);
        if (ec) return;
        socket->set_option(tcp::no_delay(true));
        served_.emplace_back([socket] { serve(*socket); });
      }
    });
  }
  ~WebServer() {
    boost::system::error_code ignored;
    // A close alone does not wake a thread blocked in accept: a run whose tunnel never came
    // online hung here.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_.close(ignored);
    if (thread_.joinable()) thread_.join();
    for (auto& t : served_) t.join();
  }

  std::uint16_t port = 0;

 private:
  static void serve(tcp::socket& socket) {
    std::string pending;
    char buffer[4096];
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      if (ec) return;
      pending.append(buffer, n);
      std::string out;
      for (auto end = pending.find("\r\n\r\n"); end != std::string::npos; end = pending.find("\r\n\r\n")) {
        pending.erase(0, end + 4);
        out += kResponse;
      }
      if (!out.empty()) asio::write(socket, asio::buffer(out), ec);
      if (ec) return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> served_;
};

void BM_RequestCpu(benchmark::State& state) {
  const bool reports = state.range(0) != 0;
  const bool tls = state.range(1) != 0;
  const std::size_t each = requests_per_run() / kConnections;
  for (auto _ : state) {
    WebServer web;
    fake::FakeRelay relay(bench_relay_options(tls));
    OwnerTunnel tunnel(relay, "http", web.port);
    if (!tunnel.online()) {
      state.SkipWithError(("the tunnel did not come online: " + tunnel.program().out()).c_str());
      return;
    }
    const std::string id = relay.tunnels().front().id;
    std::atomic<std::size_t> answered{0};
    const double before = tunnel.program().usage().cpu_s;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> load;
    for (int c = 0; c < kConnections; ++c) {
      load.emplace_back([&] {
        asio::io_context io;
        tcp::socket socket = connect_loopback(io, tunnel.visitor_port());
        std::string answer(kResponse.size(), '\0');
        boost::system::error_code ec;
        for (std::size_t i = 0; i < each && !ec; ++i) {
          asio::write(socket, asio::buffer(kRequest), ec);
          if (!ec) asio::read(socket, asio::buffer(answer), ec);
          if (ec || answer != kResponse) break;
          ++answered;
          if (reports) relay.send_to_owner(id, kReport);
        }
      });
    }
    for (auto& t : load) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The last reports may still be on their way to the program: let it take them in.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double cpu = tunnel.program().usage().cpu_s - before;
    if (answered.load() != each * kConnections) state.SkipWithError("requests went unanswered");
    state.SetIterationTime(seconds);
    state.counters["req_per_s"] = static_cast<double>(answered.load()) / seconds;
    state.counters["vardune_cpu_us_per_req"] = cpu * 1e6 / static_cast<double>(std::max<std::size_t>(answered, 1));
  }
}

BENCHMARK(BM_RequestCpu)
    ->ArgNames({"reports", "tls"})->ArgsProduct({{0, 1}, {0, 1}})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vardune::bench

// UDP through a joined share: datagrams of 1,400 bytes sent at a fixed rate to `vardune connect`,
// carried through the relay to the owner (`vardune tcp`) and on to a local UDP sink. Counters:
// the loss of each of three rounds and the worst of them, at the rate given in Mbit/s.
// VARDUNE_BENCH_SECONDS sets the length of a round (default 5 s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

#include "process_harness.h"

namespace vardune::bench {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

constexpr std::size_t kDatagram = 1400;

// Counts the datagrams of the current round (each carries its round and sequence number).
class UdpSink {
 public:
  explicit UdpSink(std::uint16_t port) : socket_(io_, udp::endpoint(asio::ip::address_v4::loopback(), port)) {
    socket_.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    thread_ = std::thread([this] {
      std::vector<char> buffer(65536);
      boost::system::error_code ec;
      for (;;) {
        const std::size_t n = socket_.receive(asio::buffer(buffer), 0, ec);
        if (ec || stopping_) return;
        if (n < 8) continue;
        std::uint32_t round = 0, seq = 0;
        std::memcpy(&round, buffer.data(), 4);
        std::memcpy(&seq, buffer.data() + 4, 4);
        if (round == round_.load()) ++received_;
      }
    });
  }
  ~UdpSink() {
    stopping_ = true;
    boost::system::error_code ignored;
    udp::socket poke(io_, udp::v4());
    poke.send_to(asio::buffer("x", 1), socket_.local_endpoint(), 0, ignored);
    thread_.join();
  }
  void start_round(std::uint32_t round) {
    round_ = round;
    received_ = 0;
  }
  std::size_t received() const { return received_.load(); }

 private:
  asio::io_context io_;
  udp::socket socket_;
  std::atomic<std::uint32_t> round_{0};
  std::atomic<std::size_t> received_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Sends `seconds` worth of datagrams at `mbps`, in bursts once per millisecond; returns how many.
std::size_t send_round(udp::socket& socket, const udp::endpoint& to, std::uint32_t round, double mbps,
                       double seconds) {
  std::vector<char> datagram(kDatagram, 'u');
  std::memcpy(datagram.data(), &round, 4);
  const double per_ms = mbps * 1e6 / 8 / kDatagram / 1000;
  const auto start = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  double owed = 0;
  for (int ms = 0; ms < static_cast<int>(seconds * 1000); ++ms) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
    owed += per_ms;
    while (owed >= 1) {
      const auto seq = static_cast<std::uint32_t>(sent);
      std::memcpy(datagram.data() + 4, &seq, 4);
      boost::system::error_code ec;
      socket.send_to(asio::buffer(datagram), to, 0, ec);
      ++sent;
      owed -= 1;
    }
  }
  return sent;
}

void BM_UdpLoss(benchmark::State& state) {
  const double mbps = static_cast<double>(state.range(0));
  const double seconds = bench_seconds(5);
  for (auto _ : state) {
    const std::uint16_t target = free_port();
    UdpSink sink(target);
    fake::FakeRelay relay(bench_relay_options());
    OwnerTunnel owner(relay, "tcp", target);
    if (!owner.online()) {
      state.SkipWithError("the tunnel did not come online");
      return;
    }
    const std::uint16_t local = free_port();
    Program joiner({"connect", owner.connect_url(), "--port", std::to_string(local)}, {});
    if (!joiner.wait_for_output("Press Ctrl+C to stop.")) {
      state.SkipWithError("the share was not joined");
      return;
    }
    asio::io_context io;
    udp::socket sender(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const udp::endpoint to(asio::ip::address_v4::loopback(), local);
    // The first datagram opens the flow end to end; the rounds use it once it carries.
    sink.start_round(0);
    for (int i = 0; i < 200 && sink.received() == 0; ++i) {
      const std::uint64_t opener = 0;
      sender.send_to(asio::buffer(&opener, sizeof opener), to);
      std::this_thread::sleep_for(50ms);
    }
    if (sink.received() == 0) {
      state.SkipWithError("no datagram reached the sink");
      return;
    }
    double worst = 0;
    for (std::uint32_t round = 1; round <= 3; ++round) {
      sink.start_round(round);
      const std::size_t sent = send_round(sender, to, round, mbps, seconds);
      std::this_thread::sleep_for(500ms);
      const double loss = 100.0 * (1.0 - static_cast<double>(sink.received()) / static_cast<double>(sent));
      state.counters["loss_pct_round" + std::to_string(round)] = loss;
      worst = std::max(worst, loss);
    }
    state.SetIterationTime(3 * seconds);
    state.counters["worst_loss_pct"] = worst;
    state.counters["joiner_cpu_s"] = joiner.usage().cpu_s;
    state.counters["owner_cpu_s"] = owner.program().usage().cpu_s;
  }
}

BENCHMARK(BM_UdpLoss)->Arg(100)->Arg(300)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vardune::bench

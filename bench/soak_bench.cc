// Memory across relay losses: two visitors download through `vardune tcp` while the relay drops
// the connection, again and again (40 times by default, VARDUNE_BENCH_CUTS changes it); after each
// cut the owner resumes its tunnel and two new downloads start. Counters: the owner's resident
// memory online and idle before the first cut (baseline), after 10 cuts and after the last, once
// every visitor has gone and the process had a few seconds to hand memory back; the growth from
// baseline to the end, and per 10 cuts between the 10th and the last (what is kept per cut).
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>

#include "process_harness.h"

namespace vardune::bench {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Sends to every connection as fast as it takes it, until it goes.
class EndlessSource {
 public:
  EndlessSource() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), block_(65536, 's') {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EndlessSource() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, send(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> send(tcp::socket socket) {
    for (;;) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(block_), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string block_;
  std::thread thread_;
};

// Downloads from the tunnel until the stream breaks; counts the bytes.
class Visitor {
 public:
  Visitor(std::uint16_t port) : socket_(connect_loopback(io_, port)) {
    thread_ = std::thread([this] {
      std::vector<char> block(65536);
      boost::system::error_code ec;
      while (!ec) received += socket_.read_some(asio::buffer(block), ec);
    });
  }
  ~Visitor() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    thread_.join();
  }
  std::atomic<std::size_t> received{0};

 private:
  asio::io_context io_;
  tcp::socket socket_;
  std::thread thread_;
};

void BM_RelayCuts(benchmark::State& state) {
  int cuts = 40;
  if (const char* env = std::getenv("VARDUNE_BENCH_CUTS")) cuts = std::atoi(env);
  for (auto _ : state) {
    fake::FakeRelay relay(bench_relay_options());
    EndlessSource source;
    OwnerTunnel tunnel(relay, "tcp", source.port());
    if (!tunnel.online()) {
      state.SkipWithError("the tunnel did not come online");
      return;
    }
    std::this_thread::sleep_for(2s);
    const long baseline = tunnel.program().usage().rss_kib;
    long after_ten = 0;
    std::size_t moved = 0;
    for (int cut = 1; cut <= cuts; ++cut) {
      auto online = relay.wait_for_tunnel([cut](const fake::TunnelView& t) { return t.owner_link != 0 && t.registrations >= cut; }, 30s);
      if (!online) {
        state.SkipWithError("the owner did not resume its tunnel");
        return;
      }
      {
        Visitor a(online->visitor_port), b(online->visitor_port);
        const auto end = std::chrono::steady_clock::now() + 10s;
        // Both streams busy, well past their windows, when the relay goes.
        while ((a.received < (16u << 20) || b.received < (16u << 20)) && std::chrono::steady_clock::now() < end) {
          std::this_thread::sleep_for(2ms);
        }
        relay.drop_connections();
        moved += a.received + b.received;
      }
      if (cut == std::min(10, cuts)) {
        std::this_thread::sleep_for(3s);
        after_ten = tunnel.program().usage().rss_kib;
      }
    }
    if (!relay.wait_for_tunnel([cuts](const fake::TunnelView& t) { return t.owner_link != 0 && t.registrations > cuts; }, 30s)) {
      state.SkipWithError("the owner did not resume after the last cut");
      return;
    }
    std::this_thread::sleep_for(3s);
    const long after = tunnel.program().usage().rss_kib;

    state.SetIterationTime(1);
    state.counters["cuts"] = cuts;
    state.counters["GiB_moved"] = static_cast<double>(moved) / (1u << 30);
    state.counters["baseline_KiB"] = static_cast<double>(baseline);
    state.counters["after_10_KiB"] = static_cast<double>(after_ten);
    state.counters["after_KiB"] = static_cast<double>(after);
    state.counters["growth_KiB"] = static_cast<double>(after - baseline);
    if (cuts > 10) state.counters["growth_per_10_cuts_KiB"] = static_cast<double>(after - after_ten) * 10 / (cuts - 10);
  }
}

BENCHMARK(BM_RelayCuts)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vardune::bench

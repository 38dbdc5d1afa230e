// Large transfers through the local router: a 1 GiB file from a folder route (router, then the
// file server, which reads it in 8 KiB pieces on the blocking pool) and a 1 GiB upload to an
// address route. Reports throughput and how far resident memory grew meanwhile, which must
// stay flat (a few MiB), whatever the size.
#include <benchmark/benchmark.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>

#include "base/runtime.h"
#include "router/router.h"
#include "serve/loopback.h"
#include "support/fake_target.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace vardune;

constexpr std::uint64_t kSize = std::uint64_t{1} << 30;

/// Sends `head` and `upload` bytes of body, then reads the whole answer, counting its bytes.
std::uint64_t transfer(std::uint16_t port, const std::string& head, std::uint64_t upload) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  asio::write(s, asio::buffer(head));
  std::vector<char> chunk(64 * 1024, 'u');
  for (std::uint64_t sent = 0; sent < upload;) {
    const auto n = std::min<std::uint64_t>(chunk.size(), upload - sent);
    asio::write(s, asio::buffer(chunk.data(), n));
    sent += n;
  }
  std::uint64_t got = 0;
  boost::system::error_code ec;
  while (!ec) got += s.read_some(asio::buffer(chunk), ec);
  return got;
}

void BM_RouterDownloadFromFolder(benchmark::State& state) {
  Runtime rt(4);
  testing::TempDir dir;
  { std::ofstream(dir.path() / "big.bin"); }
  std::filesystem::resize_file(dir.path() / "big.bin", kSize);  // sparse: no disk needed
  auto started = rt.block_on(router::start({{spec::TargetAddr{"127.0.0.1", 1, false}, "/"},
                                            {spec::Folder{dir.str()}, "/files"}}));
  const long before = testing::resident_kib();
  long peak = 0;
  for (auto _ : state) {
    const auto got = transfer(started->port, "GET /files/big.bin HTTP/1.1\r\nConnection: close\r\n\r\n", 0);
    if (got < kSize) state.SkipWithError("short download");
    peak = std::max(peak, testing::resident_kib() - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["rss_growth_kib"] = static_cast<double>(peak);
}
BENCHMARK(BM_RouterDownloadFromFolder)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_RouterUploadToAddress(benchmark::State& state) {
  Runtime rt(4);
  // The target reads the announced body and answers with a short text.
  testing::FakeTarget sink([](tcp::socket& s, const std::string& head, const std::string& rest) {
    const auto at = head.find("Content-Length: ");
    std::uint64_t left = std::stoull(head.substr(at + 16)) - rest.size();
    std::vector<char> buf(64 * 1024);
    boost::system::error_code ec;
    while (left > 0 && !ec) left -= s.read_some(asio::buffer(buf.data(), std::min<std::uint64_t>(buf.size(), left)), ec);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    asio::write(s, asio::buffer(answer), ec);
  });
  auto started = rt.block_on(router::start({{spec::TargetAddr{"127.0.0.1", sink.port(), false}, "/"}}));
  const long before = testing::resident_kib();
  long peak = 0;
  for (auto _ : state) {
    const std::string head =
        "POST /upload HTTP/1.1\r\nContent-Length: " + std::to_string(kSize) + "\r\nConnection: close\r\n\r\n";
    if (transfer(started->port, head, kSize) == 0) state.SkipWithError("no answer");
    peak = std::max(peak, testing::resident_kib() - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["rss_growth_kib"] = static_cast<double>(peak);
}
BENCHMARK(BM_RouterUploadToAddress)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

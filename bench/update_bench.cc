// Memory that a self-update costs: `vardune update` run as a child against a local forge whose
// asset answer is chunked (no length beforehand), the child's peak resident memory read from
// the system when it ends.
//   BM_UpdateDownloadPeakMemory/{MiB}: a body of that many MiB; 600 is past the 512 MiB cap
//     (a hostile answer, refused once the cap is reached), 64 a build of a plausible size.
//     Counters: peak_rss_mib, and ok (1 when the update went through). The body begins like a
//     build but is none, so the check that runs a new build before it replaces anything refuses
//     it once it has arrived whole: ok stays 0, and the peak covers the whole download.
// VARDUNE_BENCH_BINARY measures another build of the program with the same benchmark.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace vardune::bench {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

// Answers the latest-release query with a newer tag and every other request with a chunked
// body of `body_bytes` that begins like a Linux build.
class ChunkedForge {
 public:
  explicit ChunkedForge(std::size_t body_bytes) : body_bytes_(body_bytes) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~ChunkedForge() {
    // Closing the listener does not end a blocking accept: a connection of our own does.
    stopping_ = true;
    boost::system::error_code ignored;
    tcp::socket knock(io_);
    knock.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      asio::streambuf request;
      asio::read_until(socket, request, "\r\n\r\n", ec);
      if (ec) continue;
      const std::string head(asio::buffers_begin(request.data()), asio::buffers_end(request.data()));
      if (head.find("/releases/latest") != std::string::npos) {
        const std::string body = R"({"tag_name":"v9.9.9"})";
        asio::write(socket,
                    asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body),
                    ec);
        continue;
      }
      asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")), ec);
      std::string piece(64 << 10, 'x');
      piece.replace(0, 4, "\x7F" "ELF");
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      const std::string chunk = size + piece + "\r\n";
      for (std::size_t sent = 0; !ec && sent < body_bytes_; sent += piece.size()) asio::write(socket, asio::buffer(chunk), ec);
      asio::write(socket, asio::buffer(std::string("0\r\n\r\n")), ec);
    }
  }

  std::size_t body_bytes_;
  std::atomic<bool> stopping_{false};
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

struct Outcome {
  long peak_rss_kib = 0;
  int status = -1;
};

// Runs `exe update` with a private home and the forge at `forge`; its peak resident memory.
Outcome run_update(const fs::path& exe, const fs::path& home, const std::string& forge) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string home_var = "HOME=" + home.string();
    const std::string config_var = "XDG_CONFIG_HOME=" + (home / "config").string();
    const std::string forge_var = "VARDUNE_RELEASE_URL=" + forge;
    char* env[] = {const_cast<char*>(home_var.c_str()), const_cast<char*>(config_var.c_str()),
                   const_cast<char*>(forge_var.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("update"), nullptr};
    if (std::freopen("/dev/null", "w", stdout) && std::freopen("/dev/null", "w", stderr)) ::execve(exe.c_str(), argv, env);
    ::_exit(127);
  }
  Outcome outcome;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) == pid) {
    outcome.peak_rss_kib = usage.ru_maxrss;
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return outcome;
}

void BM_UpdateDownloadPeakMemory(benchmark::State& state) {
  const char* other = std::getenv("VARDUNE_BENCH_BINARY");
  const fs::path program = other && *other ? other : VARDUNE_BINARY;
  const fs::path dir = fs::temp_directory_path() / ("vardune-update-bench-" + std::to_string(::getpid()));
  const std::size_t body = static_cast<std::size_t>(state.range(0)) << 20;
  ChunkedForge forge(body);
  Outcome last;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    fs::copy_file(program, dir / "bin" / "vardune");
    state.ResumeTiming();
    last = run_update(dir / "bin" / "vardune", dir, forge.url());
  }
  fs::remove_all(dir);
  state.counters["peak_rss_mib"] = static_cast<double>(last.peak_rss_kib) / 1024.0;
  state.counters["ok"] = last.status == 0 ? 1 : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body));
}
BENCHMARK(BM_UpdateDownloadPeakMemory)->Arg(64)->Arg(600)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vardune::bench

// The TLS record loop alone, without sockets: what sealing the data frames of a download, and
// opening the records of an upload, cost the client per GiB of plaintext. They are the parts of a
// transfer over wss:// that are the program's own; the rest (system calls, wake-ups) the transfer
// benchmark shows, with far more noise.
//   core_s_per_GiB: CPU seconds per GiB sealed or opened (the cipher alone is about 0.26 on a
//   fast core, both ways);
//   seals_itself: 1 when the session seals its own records after the handshake.
#include <benchmark/benchmark.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/tls_cert.h"
#include "tls/record_layer.h"
#include "tls/tls.h"

namespace vardune::bench {
namespace {

namespace ssl = boost::asio::ssl;

struct Feed final : tls::RecordLayer::Source {
  std::string bytes;
  std::size_t at = 0;
  std::size_t read(char* into, std::size_t room, bool&) override {
    const std::size_t n = std::min(room, bytes.size() - at);
    std::memcpy(into, bytes.data() + at, n);
    at += n;
    return n;
  }
};

// A client session after its handshake with the TLS library's own server over memory BIOs.
struct Connected {
  Connected() {
    static const std::shared_ptr<ssl::context> server_config = [] {
      auto c = std::make_shared<ssl::context>(ssl::context::tls_server);
      if (!fake::load_self_signed_cert(*c)) std::abort();
      return c;
    }();
    static const std::shared_ptr<ssl::context> client_config = [] {
      auto made = tls::client_config(true);
      if (!made) std::abort();
      return *made;
    }();
    server = SSL_new(server_config->native_handle());
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(server, in, out);
    SSL_set_accept_state(server);
    client = std::make_unique<tls::RecordLayer>(client_config, feed);
    (void)client->name_server("localhost", false);
    for (int round = 0; round < 10 && !done; ++round) {
      const auto step = client->handshake();
      for (const auto& b : client->take_output()) BIO_write(in, b.data(), static_cast<int>(b.size()));
      const bool server_done = SSL_do_handshake(server) == 1;
      char chunk[16384];
      for (int n; (n = BIO_read(out, chunk, sizeof chunk)) > 0;) feed.bytes.append(chunk, static_cast<std::size_t>(n));
      done = step == tls::RecordLayer::Step::kDone && server_done;
    }
  }
  ~Connected() { SSL_free(server); }
  Connected(const Connected&) = delete;
  Connected& operator=(const Connected&) = delete;

  Feed feed;
  SSL* server = nullptr;
  std::unique_ptr<tls::RecordLayer> client;
  bool done = false;
};

// Batches as the relay connection's writer makes them: data frames of 64 KiB with their headers
// (65,559 bytes on the wire), one or several per gather write.
void BM_SealFrames(benchmark::State& state) {
  Connected c;
  if (!c.done) {
    state.SkipWithError("no handshake");
    return;
  }
  const std::string frame(65559, 'x');
  const int frames = static_cast<int>(state.range(0));
  std::size_t sealed = 0;
  for (auto _ : state) {
    for (int i = 0; i < frames; ++i) {
      if (c.client->seal(frame) != tls::RecordLayer::Step::kDone) {
        state.SkipWithError("seal failed");
        return;
      }
    }
    auto output = c.client->take_output();
    benchmark::DoNotOptimize(output.data());
    sealed += frame.size() * static_cast<std::size_t>(frames);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(sealed));
  state.counters["core_s_per_GiB"] = benchmark::Counter(static_cast<double>(sealed) / (1 << 30),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["seals_itself"] = c.client->seals_itself() ? 1 : 0;
}
BENCHMARK(BM_SealFrames)->ArgName("frames")->Arg(1)->Arg(4);

// What the server sends during an upload, opened as the relay connection's reader opens it: as
// many full records as have arrived, into buffers of one data frame's size. The server's sealing
// is done outside the timed part.
void BM_OpenRecords(benchmark::State& state) {
  Connected c;
  if (!c.done) {
    state.SkipWithError("no handshake");
    return;
  }
  constexpr std::size_t kBatch = 4 << 20;
  const std::string data(kBatch, 'x');
  std::vector<char> into(65559);
  std::size_t opened_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    c.feed.bytes.erase(0, c.feed.at);  // the handshake's tickets, until they are read
    c.feed.at = 0;
    std::size_t written = 0;
    if (SSL_write_ex(c.server, data.data(), data.size(), &written) != 1) {
      state.SkipWithError("server write failed");
      return;
    }
    BIO* out = SSL_get_wbio(c.server);
    char chunk[65536];
    for (int n; (n = BIO_read(out, chunk, sizeof chunk)) > 0;) c.feed.bytes.append(chunk, static_cast<std::size_t>(n));
    state.ResumeTiming();
    for (std::size_t left = kBatch; left > 0;) {
      std::size_t opened = 0;
      const auto step = c.client->open(into.data(), std::min(into.size(), left), opened);
      if (step == tls::RecordLayer::Step::kFailed || opened == 0) {
        state.SkipWithError("open failed");
        return;
      }
      left -= opened;
    }
    opened_total += kBatch;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(opened_total));
  state.counters["core_s_per_GiB"] = benchmark::Counter(static_cast<double>(opened_total) / (1 << 30),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OpenRecords);

}  // namespace
}  // namespace vardune::bench

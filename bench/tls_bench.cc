// The TLS record loop alone, without sockets: what sealing the data frames of a download, and
// opening the records of an upload, cost the client per GiB of plaintext. They are the parts of a
// transfer over wss:// that are the program's own; the rest (system calls, wake-ups) the transfer
// benchmark shows, with far more noise.
//   core_s_per_GiB: CPU seconds per GiB sealed or opened (the cipher alone is about 0.26 on a
//   fast core, both ways).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "support/memory_tls.h"
#include "tls/record_layer.h"

namespace vardune::bench {
namespace {

// A client session after its handshake with the TLS library's own server over memory BIOs.
struct Connected : fake::MemoryTlsSession {
  bool done = connect();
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
    c.feed.forget();  // keeps the handshake's tickets until they are read
    if (!c.server.write(data)) {
      state.SkipWithError("server write failed");
      return;
    }
    c.feed.bytes += c.server.drain();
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

// One listening-port scan as the desktop's tunnel list runs it every 4 s: the kernel's socket
// tables and every readable process's descriptor links.
#include <benchmark/benchmark.h>

#include "gui/port_scan.h"

namespace {

void BM_ScanListeningPorts(benchmark::State& state) {
  std::size_t found = 0;
  for (auto _ : state) {
    const auto ports = vardune::gui::scan_listening_ports();
    found = ports.size();
    benchmark::DoNotOptimize(ports.data());
  }
  state.counters["ports"] = static_cast<double>(found);
}
BENCHMARK(BM_ScanListeningPorts)->Unit(benchmark::kMillisecond);

}  // namespace

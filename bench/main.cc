// vardune_bench: every benchmark of the program in one binary. Each bench/*.cc registers its own.
#include <benchmark/benchmark.h>

#include "base/system/allocator.h"
#include "tls/tls.h"

int main(int argc, char** argv) {
  // As the program's own start-up does.
  vardune::system::tune_allocator();
  vardune::tls::init();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The one benchmark binary: every bench/*.cc registers its benchmarks with BENCHMARK().
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();

// How the timed benchmarks of this folder run: one event per repetition
// (timed by the benchmark itself), nine repetitions, reported as the median
// with the least and the most.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace kavri::bench {

inline double least(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
inline double most(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

}  // namespace kavri::bench

#define KAVRI_TIMED(name)                                                        \
  BENCHMARK(name)                                                                \
      ->UseManualTime()                                                          \
      ->Iterations(1)                                                            \
      ->Repetitions(9)                                                           \
      ->ComputeStatistics("min", kavri::bench::least)                            \
      ->ComputeStatistics("max", kavri::bench::most)                             \
      ->ReportAggregatesOnly(true)                                               \
      ->Unit(benchmark::kMillisecond)

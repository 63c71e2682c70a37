// The figures of a benchmark program in one machine-readable line each, printed after all its benchmarks
// have run; scripts/run-bench.sh collects them from every program into the table that closes `make bench`:
//
//   BENCH-RESULT<TAB>measure<TAB>ours<TAB>reference<TAB>unit<TAB>goal
//
// ours and reference are plain numbers in one unit, measured in the same run. goal bounds ours / reference:
// ">=2" (throughput, at least twice the reference) or "<=1.3" (time, at most 1.3 times), or "-" for a figure
// shown without a goal. A benchmark that runs more than once (Google Benchmark's iteration search) records
// its measure each time; the last record of a measure is the one printed.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace brunq::bench {

struct Result {
  std::string measure;
  double ours = 0;
  double reference = 0;
  std::string unit;
  std::string goal;
};

inline std::vector<Result>& results() {
  static std::vector<Result> all;
  return all;
}

inline void record(std::string measure, double ours, double reference, std::string unit, std::string goal = "-") {
  for (auto& r : results()) {
    if (r.measure == measure) {
      r = Result{std::move(measure), ours, reference, std::move(unit), std::move(goal)};
      return;
    }
  }
  results().push_back(Result{std::move(measure), ours, reference, std::move(unit), std::move(goal)});
}

inline void print_results() {
  for (const auto& r : results())
    std::printf("BENCH-RESULT\t%s\t%.6g\t%.6g\t%s\t%s\n", r.measure.c_str(), r.ours, r.reference, r.unit.c_str(),
                r.goal.c_str());
  std::fflush(stdout);
}

}  // namespace brunq::bench

// BENCHMARK_MAIN, then the recorded lines.
#define BRUNQ_BENCHMARK_MAIN()                                                 \
  int main(int argc, char** argv) {                                            \
    ::benchmark::Initialize(&argc, argv);                                      \
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;        \
    ::benchmark::RunSpecifiedBenchmarks();                                     \
    ::benchmark::Shutdown();                                                   \
    ::brunq::bench::print_results();                                           \
    return 0;                                                                  \
  }                                                                            \
  int main(int, char**)

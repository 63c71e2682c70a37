// One line change kept beside the marker (a recording without a library, recorder::KeptLines) with 1,500 lines
// kept against the same change with 100 lines kept, on the same disk. Each change is one record appended to the
// file, so its cost does not grow with the lines kept. Goal: a change at 1,500 lines at most twice one at 100.
//
// Counters: microseconds per change. The result line gives the median microseconds per change of both sides.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_report.h"
#include "recorder/kept_lines.h"

namespace {

namespace fs = std::filesystem;
using brunq::store::StoredSegment;

StoredSegment line_of(int n, int version) {
  std::string text = "line " + std::to_string(n) + " version " + std::to_string(version) + " ";
  text.resize(200, 'x');
  return StoredSegment{"s" + std::to_string(n), n * 1000, n * 1000 + 900, text, "microphone", "en", std::nullopt,
                       std::nullopt};
}

std::map<int, double> median_us;  // lines kept -> median microseconds per change

void BM_KeptLineChange(benchmark::State& state) {
  const int kept_count = static_cast<int>(state.range(0));
  const fs::path dir = fs::temp_directory_path() / ("brunq-bench-kept-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  brunq::recorder::KeptLines kept(dir / "recording-lines.json", "m1");
  std::vector<StoredSegment> lines;
  for (int i = 0; i < kept_count; ++i) lines.push_back(line_of(i, 0));
  kept.seed(lines);
  kept.change(lines[0].id, lines[0]);  // the file is open for appending from here on
  std::vector<double> samples;
  int version = 1;
  for (auto _ : state) {
    const StoredSegment changed = line_of(version % kept_count, version);
    ++version;
    const auto t0 = std::chrono::steady_clock::now();
    kept.change(changed.id, changed);
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  median_us[kept_count] = samples[samples.size() / 2];
  state.counters["us_per_change"] = median_us[kept_count];
  fs::remove_all(dir);
  if (median_us.contains(100) && median_us.contains(1500))
    brunq::bench::record("kept lines: one change at 1,500 lines vs at 100", median_us[1500], median_us[100], "us",
                         "<=2");
}

BENCHMARK(BM_KeptLineChange)->Arg(100)->Arg(1500)->Iterations(2000);

}  // namespace

BRUNQ_BENCHMARK_MAIN();

// Writing transcript lines through Store against a bare sqlite3 loop running the same prepared statement on
// a connection with the same pragmas, on the same rows (built before the clock starts). The Store pays for
// its lock, its statement cache and its checks. Two variants:
//
//   BM_TranscriptLines: every row commits on its own, as the recorder writes lines (the commit dominates). Goal:
//     the Store at least 0.9 times the bare loop's rows per second.
//   BM_TranscriptBatches: the rows of one batch (200, a live push batch) between BEGIN and COMMIT on both
//     sides, so the layer's own cost per row shows. Goal: the Store at least 0.9 times the bare loop's rows
//     per second.
//
// Counters: microseconds per row of both, "ratio" = bare time / Store time, and "median_ratio" = the same for
// the median turn of 200 rows. The result lines give rows per second of the median turn of each side.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "bench_report.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using brunq::store::StoredSegment;

constexpr int kRowsPerIteration = 2000;
// A turn of one side: one transaction in the batch variant.
constexpr std::size_t kRowsPerTurn = 200;
constexpr const char* kInsert =
    "INSERT OR REPLACE INTO transcript_segments (id, meeting_id, start_ms, end_ms, text, channel, language, "
    "speaker_name, voice) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kMeeting = "m1";  // every row's meeting
const std::string kText = "and that is why the quarterly numbers look the way they do this time";

fs::path fresh_dir(const char* name) {
  auto dir = fs::temp_directory_path() / (std::string("brunq-bench-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::shared_ptr<brunq::store::Store> open_library(const fs::path& dir) {
  auto store = brunq::store::open_store(dir / "brunq.sqlite");
  if (!store) std::abort();
  (*store)->upsert_meeting(kMeeting, "u1", std::nullopt, "2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z", true);
  return *store;
}

std::vector<StoredSegment> rows_of(int iteration) {
  std::vector<StoredSegment> rows;
  rows.reserve(kRowsPerIteration);
  for (int i = 0; i < kRowsPerIteration; ++i) {
    const int n = iteration * kRowsPerIteration + i;
    rows.push_back(StoredSegment{"s" + std::to_string(n), n * 1000, n * 1000 + 900, kText, "microphone", "en",
                              std::nullopt, std::nullopt});
  }
  return rows;
}

// The rows [from, to): one transaction when batched, else each commits on its own.
double store_seconds(brunq::store::Store& store, const std::vector<StoredSegment>& rows, std::size_t from,
                     std::size_t to, bool batched) {
  auto t0 = std::chrono::steady_clock::now();
  if (batched && !store.execute_for_tests("BEGIN")) std::abort();
  for (std::size_t i = from; i < to; ++i) store.upsert_segment(kMeeting, rows[i]);
  if (batched && !store.execute_for_tests("COMMIT")) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

double raw_seconds(sqlite3* db, sqlite3_stmt* st, const std::vector<StoredSegment>& rows, std::size_t from,
                   std::size_t to, bool batched) {
  auto t0 = std::chrono::steady_clock::now();
  if (batched) exec(db, "BEGIN");
  for (std::size_t i = from; i < to; ++i) {
    const StoredSegment& r = rows[i];
    // The rows outlive the step: every text is bound in place.
    sqlite3_bind_text(st, 1, r.id.c_str(), static_cast<int>(r.id.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, kMeeting.data(), static_cast<int>(kMeeting.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 3, r.start_ms);
    sqlite3_bind_int64(st, 4, r.end_ms);
    sqlite3_bind_text(st, 5, r.text.c_str(), static_cast<int>(r.text.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 6, r.channel.c_str(), static_cast<int>(r.channel.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 7, r.language->c_str(), static_cast<int>(r.language->size()), SQLITE_STATIC);
    sqlite3_bind_null(st, 8);
    sqlite3_bind_null(st, 9);
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_reset(st);
  }
  if (batched) exec(db, "COMMIT");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Both sides in one run, in turns of kRowsPerTurn rows, alternating which goes first, so that drift in the
// machine and the log's checkpoints hit both alike.
void compare(benchmark::State& state, bool batched, const char* measure, const char* goal) {
  auto store_dir = fresh_dir("store");
  auto raw_dir = fresh_dir("raw");
  auto store = open_library(store_dir);
  open_library(raw_dir);  // same schema and pragmas on disk; the bare connection repeats the pragmas

  sqlite3* db = nullptr;
  sqlite3_open_v2((raw_dir / "brunq.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  exec(db, "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v3(db, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);

  std::vector<double> store_turns, raw_turns;
  int iteration = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto rows = rows_of(iteration);
    state.ResumeTiming();
    for (std::size_t from = 0, turn = 0; from < rows.size(); from += kRowsPerTurn, ++turn) {
      const std::size_t to = std::min(rows.size(), from + kRowsPerTurn);
      if (turn % 2) {
        raw_turns.push_back(raw_seconds(db, st, rows, from, to, batched));
        store_turns.push_back(store_seconds(*store, rows, from, to, batched));
      } else {
        store_turns.push_back(store_seconds(*store, rows, from, to, batched));
        raw_turns.push_back(raw_seconds(db, st, rows, from, to, batched));
      }
    }
    ++iteration;
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  store.reset();
  fs::remove_all(store_dir);
  fs::remove_all(raw_dir);

  const double rows = static_cast<double>(iteration) * kRowsPerIteration;
  const double store_total = std::accumulate(store_turns.begin(), store_turns.end(), 0.0);
  const double raw_total = std::accumulate(raw_turns.begin(), raw_turns.end(), 0.0);
  state.counters["ratio"] = store_total > 0 ? raw_total / store_total : 0;
  state.counters["store_us_per_row"] = store_total * 1e6 / rows;
  state.counters["raw_us_per_row"] = raw_total * 1e6 / rows;
  // The median turn leaves out the few turns that a checkpoint's sync of the file makes take many times as
  // long, and whose length says more about the disk at that moment than about either side.
  const double store_median = median(store_turns), raw_median = median(raw_turns);
  state.counters["median_ratio"] = raw_median / store_median;
  state.SetItemsProcessed(static_cast<int64_t>(rows) * 2);
  brunq::bench::record(measure, kRowsPerTurn / store_median, kRowsPerTurn / raw_median, "rows/s", goal);
}

void BM_TranscriptLines(benchmark::State& state) { compare(state, false, "store: a commit per line", ">=0.9"); }
BENCHMARK(BM_TranscriptLines)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_TranscriptBatches(benchmark::State& state) {
  compare(state, true, "store: 200 lines per transaction", ">=0.9");
}
BENCHMARK(BM_TranscriptBatches)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BRUNQ_BENCHMARK_MAIN();

// Writing transcript lines through Store against a bare sqlite3 loop running the same prepared statement on
// a connection with the same pragmas, on the same rows (built before the clock starts). The Store pays for
// its lock, its statement cache and its checks. Two variants:
//
//   BM_TranscriptLines: every row commits on its own, as the recorder writes lines (the commit dominates).
//   BM_TranscriptBatches: the rows of one batch (200, a live push batch) between BEGIN and COMMIT on both
//     sides, so the layer's own cost per row shows. Goal: the Store at least 0.9 times the bare loop's rows
//     per second.
//
// Counters: microseconds per row of both, and "ratio" = bare time / Store time.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_report.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using brunq::store::SegmentRow;

constexpr int kRowsPerIteration = 2000;
constexpr const char* kInsert =
    "INSERT OR REPLACE INTO transcript_segments (id, meeting_id, start_ms, end_ms, text, channel, language, "
    "speaker_name, voice) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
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
  (*store)->upsert_meeting("m1", "u1", std::nullopt, "2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z", true);
  return *store;
}

std::vector<SegmentRow> rows_of(int iteration) {
  std::vector<SegmentRow> rows;
  rows.reserve(kRowsPerIteration);
  for (int i = 0; i < kRowsPerIteration; ++i) {
    const int n = iteration * kRowsPerIteration + i;
    rows.push_back(SegmentRow{"s" + std::to_string(n), "m1", n * 1000, n * 1000 + 900, kText, "microphone", "en",
                              std::nullopt, std::nullopt});
  }
  return rows;
}

// rows_per_commit 1: no explicit transaction; otherwise BEGIN and COMMIT around every that many rows.
double store_seconds(brunq::store::Store& store, const std::vector<SegmentRow>& rows, int rows_per_commit) {
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows_per_commit > 1 && i % rows_per_commit == 0 && !store.execute_for_tests("BEGIN")) std::abort();
    store.upsert_segment(rows[i]);
    if (rows_per_commit > 1 && (i + 1) % rows_per_commit == 0 && !store.execute_for_tests("COMMIT")) std::abort();
  }
  if (rows_per_commit > 1 && rows.size() % rows_per_commit != 0 && !store.execute_for_tests("COMMIT")) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

double raw_seconds(sqlite3* db, sqlite3_stmt* st, const std::vector<SegmentRow>& rows, int rows_per_commit) {
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows_per_commit > 1 && i % rows_per_commit == 0) exec(db, "BEGIN");
    const SegmentRow& r = rows[i];
    sqlite3_bind_text(st, 1, r.id.c_str(), static_cast<int>(r.id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, "m1", 2, SQLITE_STATIC);
    sqlite3_bind_int64(st, 3, r.start_ms);
    sqlite3_bind_int64(st, 4, r.end_ms);
    sqlite3_bind_text(st, 5, r.text.c_str(), static_cast<int>(r.text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, "microphone", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 7, "en", -1, SQLITE_STATIC);
    sqlite3_bind_null(st, 8);
    sqlite3_bind_null(st, 9);
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_reset(st);
    if (rows_per_commit > 1 && (i + 1) % rows_per_commit == 0) exec(db, "COMMIT");
  }
  if (rows_per_commit > 1 && rows.size() % rows_per_commit != 0) exec(db, "COMMIT");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Both sides in one run, alternating which goes first, so drift in the machine hits both alike.
void compare(benchmark::State& state, int rows_per_commit, const char* measure, const char* goal) {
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

  double store_total = 0, raw_total = 0;
  int iteration = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto rows = rows_of(iteration);
    state.ResumeTiming();
    if (iteration % 2) {
      raw_total += raw_seconds(db, st, rows, rows_per_commit);
      store_total += store_seconds(*store, rows, rows_per_commit);
    } else {
      store_total += store_seconds(*store, rows, rows_per_commit);
      raw_total += raw_seconds(db, st, rows, rows_per_commit);
    }
    ++iteration;
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  store.reset();
  fs::remove_all(store_dir);
  fs::remove_all(raw_dir);

  const double rows = static_cast<double>(iteration) * kRowsPerIteration;
  state.counters["ratio"] = store_total > 0 ? raw_total / store_total : 0;
  state.counters["store_us_per_row"] = store_total * 1e6 / rows;
  state.counters["raw_us_per_row"] = raw_total * 1e6 / rows;
  state.SetItemsProcessed(static_cast<int64_t>(rows) * 2);
  brunq::bench::record(measure, rows / store_total, rows / raw_total, "rows/s", goal);
}

void BM_TranscriptLines(benchmark::State& state) { compare(state, 1, "store: a commit per line", "-"); }
BENCHMARK(BM_TranscriptLines)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_TranscriptBatches(benchmark::State& state) {
  compare(state, 200, "store: 200 lines per transaction", ">=0.9");
}
BENCHMARK(BM_TranscriptBatches)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BRUNQ_BENCHMARK_MAIN();

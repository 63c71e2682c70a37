// Writing transcript lines through Store against a bare sqlite3 loop running the same prepared statement on
// a connection with the same pragmas. The Store pays for its lock, its statement cache and its checks;
// the ratio (bare time / Store time, reported as the counter "ratio") should stay at or above 0.8.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using brunq::store::SegmentRow;

constexpr int kRowsPerBatch = 2000;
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

double store_seconds(brunq::store::Store& store, int batch) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRowsPerBatch; ++i) {
    int n = batch * kRowsPerBatch + i;
    store.upsert_segment(SegmentRow{"s" + std::to_string(n), "m1", n * 1000, n * 1000 + 900, kText, "microphone", "en",
                                    std::nullopt, std::nullopt});
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double raw_seconds(sqlite3* db, sqlite3_stmt* st, int batch) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRowsPerBatch; ++i) {
    int n = batch * kRowsPerBatch + i;
    std::string id = "r" + std::to_string(n);
    sqlite3_bind_text(st, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, "m1", 2, SQLITE_STATIC);
    sqlite3_bind_int64(st, 3, n * 1000);
    sqlite3_bind_int64(st, 4, n * 1000 + 900);
    sqlite3_bind_text(st, 5, kText.c_str(), static_cast<int>(kText.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, "microphone", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 7, "en", -1, SQLITE_STATIC);
    sqlite3_bind_null(st, 8);
    sqlite3_bind_null(st, 9);
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_reset(st);
  }
  (void)db;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Both sides in one run, alternating batches, so drift in the machine hits both alike.
void BM_TranscriptLines(benchmark::State& state) {
  auto store_dir = fresh_dir("store");
  auto raw_dir = fresh_dir("raw");
  auto store = open_library(store_dir);
  open_library(raw_dir);  // same schema and pragmas on disk; the bare connection repeats the pragmas

  sqlite3* db = nullptr;
  sqlite3_open_v2((raw_dir / "brunq.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr,
               nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v3(db, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);

  double store_total = 0, raw_total = 0;
  int batch = 0;
  for (auto _ : state) {
    if (batch % 2) {  // alternate who goes first, so checkpoints and cache warmth fall on both alike
      raw_total += raw_seconds(db, st, batch);
      store_total += store_seconds(*store, batch);
    } else {
      store_total += store_seconds(*store, batch);
      raw_total += raw_seconds(db, st, batch);
    }
    ++batch;
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  store.reset();
  fs::remove_all(store_dir);
  fs::remove_all(raw_dir);

  state.counters["ratio"] = store_total > 0 ? raw_total / store_total : 0;
  state.counters["store_us_per_row"] = store_total * 1e6 / (batch * kRowsPerBatch);
  state.counters["raw_us_per_row"] = raw_total * 1e6 / (batch * kRowsPerBatch);
  state.SetItemsProcessed(static_cast<int64_t>(batch) * kRowsPerBatch * 2);
}
BENCHMARK(BM_TranscriptLines)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();

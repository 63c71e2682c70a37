// The offline answer of a GET from the page cache (read through Store, parse, mark "offline", serialise for
// the page) against a bare sqlite3 loop doing the same on the same row (select, parse, mark, serialise) on a
// connection with the same pragmas. The ratio (bare time / offline-answer time, reported as the counter "ratio")
// should stay at or above 0.8.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_report.h"
#include "commands/passthrough.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;

constexpr int kReadsPerBatch = 2000;
constexpr const char* kSelect =
    "SELECT body FROM page_cache WHERE owner_user_id = ?1 AND organization_id = ?2 AND path = ?3";

// A meetings list of the size the main page reads.
std::string sample_page() {
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < 40; ++i)
    items.push_back({{"id", "m" + std::to_string(i)},
                     {"title", "Weekly planning with the product team"},
                     {"started_at", "2026-03-02T09:00:00.000Z"},
                     {"duration_ms", 1800000 + i},
                     {"participants", {"ana@example.com", "bo@example.com"}},
                     {"has_notes", i % 2 == 0}});
  return nlohmann::json{{"data", items}, {"next_cursor", nullptr}}.dump();
}

fs::path fresh_dir() {
  auto dir = fs::temp_directory_path() / ("brunq-bench-pages-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void BM_OfflineAnswer(benchmark::State& state) {
  auto dir = fresh_dir();
  auto opened = brunq::store::open_store(dir / "brunq.sqlite");
  if (!opened) std::abort();
  auto store = *opened;
  store->put_cached_page("u1", "w1", "/meetings?folder=all", sample_page());

  sqlite3* db = nullptr;
  sqlite3_open_v2((dir / "brunq.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr,
               nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v3(db, kSelect, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);

  std::size_t sink = 0;
  auto offline = [&] {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kReadsPerBatch; ++i) {
      auto page = brunq::commands::offline_page(*store, "u1", "w1", "/meetings?folder=all");
      if (!page) std::abort();
      sink += page->dump().size();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  auto bare = [&] {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kReadsPerBatch; ++i) {
      sqlite3_bind_text(st, 1, "u1", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 2, "w1", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 3, "/meetings?folder=all", -1, SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_ROW) std::abort();
      auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      auto value = nlohmann::json::parse(text, text + sqlite3_column_bytes(st, 0));
      value["offline"] = true;
      sink += value.dump().size();
      sqlite3_reset(st);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };

  double offline_total = 0, bare_total = 0;
  int batch = 0;
  for (auto _ : state) {
    if (batch % 2) {  // alternate who goes first, so cache warmth falls on both alike
      bare_total += bare();
      offline_total += offline();
    } else {
      offline_total += offline();
      bare_total += bare();
    }
    ++batch;
  }
  benchmark::DoNotOptimize(sink);
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  store.reset();
  fs::remove_all(dir);

  state.counters["ratio"] = offline_total > 0 ? bare_total / offline_total : 0;
  state.counters["offline_us_per_read"] = offline_total * 1e6 / (batch * kReadsPerBatch);
  state.counters["bare_us_per_read"] = bare_total * 1e6 / (batch * kReadsPerBatch);
  const double reads = static_cast<double>(batch) * kReadsPerBatch;
  brunq::bench::record("page cache: offline answer vs bare select, parse and serialise", reads / offline_total,
                       reads / bare_total, "reads/s", ">=0.8");
}
BENCHMARK(BM_OfflineAnswer)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BRUNQ_BENCHMARK_MAIN();

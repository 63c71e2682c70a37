// Flushing a full analytics queue against the stand-in's batch route.
//
//   BM_FlushFullQueue: flush_analytics_queue with 500 queued events (snapshot, serialise, POST, prune, rewrite
//     the queue file), beside a plain libcurl POST of the same serialised batch to the same route, measured in
//     the same run; ratio_vs_plain_post = plain time / flush time (1 would be no cost beyond the request). Goal:
//     at least 0.5 (the queue file's rewrite at most as dear as the request).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_report.h"
#include "analytics/analytics.h"
#include "analytics/flush.h"
#include "base/ids.h"
#include "base/runtime.h"
#include "standin/standin.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kKey = "phc_benchKey000000000000000000000000000000000000";

// Captures one event and copies it under fresh uuids, so every entry has the shape a real capture
// gives. The captured event stays in the queue until the first pass overwrites it.
std::vector<json> full_queue(brunq::analytics::AnalyticsState& analytics) {
  brunq::analytics::capture_event(analytics, "meeting_opened", json{{"source", "list"}});
  json model = (**analytics.queue.lock()).back();
  std::vector<json> events;
  for (std::size_t i = 0; i < brunq::analytics::kAnalyticsQueueLimit; ++i) {
    model["uuid"] = brunq::base::new_uuid_v4();
    events.push_back(model);
  }
  return events;
}

// Claims the whole reply as consumed; libcurl aborts a transfer when the callback returns any
// other count.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_FlushFullQueue(benchmark::State& state) {
  brunq::standin::Standin service;
  service.route("POST", "/batch/", brunq::standin::Reply::with_json(200, {{"status", "Ok"}}));
  service.start();
  const std::string url = brunq::analytics::batch_url(service.base_url());

  fs::path dir = fs::temp_directory_path() / ("brunq-bench-" + brunq::base::new_uuid_v4());
  fs::create_directories(dir);
  brunq::analytics::AnalyticsState analytics{std::string(kKey)};
  **analytics.queue_path.lock() = dir / "analytics-queue.json";
  (*analytics.identity.lock())->anonymous_id = brunq::base::new_uuid_v4();
  const std::vector<json> events = full_queue(analytics);
  const std::string body = json{{"api_key", kKey}, {"batch", events}}.dump();

  brunq::base::Runtime rt(1, 1, "bench-rt");
  brunq::api::HttpClient http(brunq::analytics::batch_http_options());
  // One handle serves every pass, so libcurl can reuse its connection.
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer without copying, so body must outlive the last transfer.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);

  double t_ours = 0, t_plain = 0;
  for (auto _ : state) {
    {
      // Refilled before the clock starts; the block releases the lock before the flush works on
      // the same queue.
      auto q = analytics.queue.lock();
      **q = events;
    }
    auto t0 = Clock::now();
    auto outcome = boost::asio::co_spawn(rt.executor(),
                                         brunq::analytics::flush_analytics_queue(analytics, http, kKey, url),
                                         boost::asio::use_future)
                       .get();
    auto t1 = Clock::now();
    CURLcode rc = curl_easy_perform(curl);
    auto t2 = Clock::now();
    if (outcome != brunq::analytics::FlushOutcome::accepted || rc != CURLE_OK || !(**analytics.queue.lock()).empty()) {
      state.SkipWithError("a batch was not accepted");
      break;
    }
    t_ours += std::chrono::duration<double>(t1 - t0).count();
    t_plain += std::chrono::duration<double>(t2 - t1).count();
    // After both readings, so its cost falls in neither sum.
    service.clear_log();
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  rt.shutdown();
  fs::remove_all(dir);

  const double n = static_cast<double>(state.iterations());
  // Skips the figures when no pass succeeded. With 1000 passes, 4 s of flushes and 2 s of posts
  // give 250/s, 500/s and a ratio of 0.5.
  if (t_ours > 0) {
    state.counters["flushes_per_s"] = n / t_ours;
    state.counters["plain_posts_per_s"] = n / t_plain;
    state.counters["ratio_vs_plain_post"] = t_plain / t_ours;
    brunq::bench::record("analytics: flush of 500 events vs a plain POST", n / t_ours, n / t_plain, "flushes/s",
                         ">=0.5");
  }
}

// The time shown per iteration also includes the refill and the plain POST.
BENCHMARK(BM_FlushFullQueue)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BRUNQ_BENCHMARK_MAIN();

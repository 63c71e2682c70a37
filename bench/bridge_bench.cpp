// The command bridge: the round trip of a synchronous command from a page's message to its reply text
// (median and 99th percentile per call), and one event delivered to the three windows' views. Each is
// reported with a reference measured in the same run: parsing the message and writing a reply, the least
// any bridge does per call; copying the payload three times, the least any delivery does. Goals: the round trip
// at most twice its reference, the delivery at most three times (once per view).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <vector>

#include "bench_report.h"
#include "core/app_state.h"
#include "app/backend.h"
#include "base/log.h"
#include "host/fake/fake_host.h"

namespace {

using brunq::host::FakeHost;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Percentiles {
  double median = 0;
  double p99 = 0;
};

Percentiles percentiles(std::vector<double>& ns) {
  std::sort(ns.begin(), ns.end());
  if (ns.empty()) return {};
  return {ns[ns.size() / 2], ns[std::min(ns.size() - 1, ns.size() * 99 / 100)]};
}

// Test builds keep credentials in memory for the benchmark, never in the user's keyring.
const bool kMemoryCredentials = [] { return setenv("BRUNQ_TEST_CREDENTIALS", "memory", 0) == 0; }();

// The real back end on the fake host: the same start-up path as brunq-headless.
struct World {
  World() : backend(host, brunq::app::BackendOptions{.args = {"bench"}, .workers = 1, .blocking_threads = 1}) {
    auto handlers = backend.handlers();
    handlers.setup = nullptr;  // no disk work
    host.install(std::move(handlers), backend.invoke_handler());
    host.on_deliver = [this](std::string_view, std::string_view, std::int64_t, const json& payload) {
      benchmark::DoNotOptimize(&payload);
      ++delivered;
    };
  }
  FakeHost host;
  brunq::app::Backend backend;
  std::size_t delivered = 0;
};

void BM_SyncCommandRoundTrip(benchmark::State& state) {
  brunq::base::log::init({.filter = "off"});
  World w;
  const std::string message = R"({"cmd":"cancel_browser_sign_in","args":{}})";
  const std::string url = "brunq-ui://localhost/index.html";
  std::vector<double> samples;
  std::vector<double> reference;
  std::string reply;
  auto on_reply = [&reply](std::string text) { reply = std::move(text); };

  for (auto _ : state) {
    auto t0 = Clock::now();
    w.host.bridge().handle_message("main", url, true, message, on_reply);
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(reply);
    samples.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());

    state.PauseTiming();
    auto r0 = Clock::now();
    json parsed = json::parse(message);
    std::string ref = json{{"ok", true}, {"value", parsed["args"].empty() ? json(nullptr) : json(1)}}.dump();
    auto r1 = Clock::now();
    benchmark::DoNotOptimize(ref);
    reference.push_back(std::chrono::duration<double, std::nano>(r1 - r0).count());
    state.ResumeTiming();
  }
  if (reply != R"({"ok":true,"value":null})") state.SkipWithError("unexpected reply");
  auto p = percentiles(samples);
  auto r = percentiles(reference);
  state.counters["median_ns"] = p.median;
  state.counters["p99_ns"] = p.p99;
  state.counters["ref_median_ns"] = r.median;
  state.counters["ratio_to_ref"] = r.median > 0 ? p.median / r.median : 0;
  brunq::bench::record("bridge (fake host): command round trip, median", p.median, r.median, "ns", "<=2");
}
BENCHMARK(BM_SyncCommandRoundTrip)->Iterations(20000);

void BM_EventToThreeViews(benchmark::State& state) {
  brunq::base::log::init({.filter = "off"});
  World w;
  for (const char* label : {"panel", "prompt"}) {
    brunq::host::WindowOptions o;
    o.label = label;
    o.page = std::string(label) + ".html";
    (void)w.host.create_window(o);
  }
  // Each view listens to the event, and to a few others as pages do.
  std::int64_t id = 1;
  for (const char* label : {"main", "panel", "prompt"}) {
    for (const char* event : {"brunq://levels", "brunq://preferences", "brunq://transcript", "brunq://recording"}) {
      json msg = {{"cmd", "plugin:event|listen"}, {"args", {{"event", event}, {"handler", id++}}}};
      w.host.bridge().handle_message(label, w.host.page_url(label), true, msg.dump(), [](std::string) {});
    }
  }
  const json payload = {{"microphone", 0.42}, {"system", 0.17}};
  auto sink = w.backend.events();
  std::vector<double> samples;
  std::vector<double> reference;
  for (auto _ : state) {
    // Emitted from this thread as the audio bridge does, then delivered by the main loop.
    auto t0 = Clock::now();
    sink->emit("brunq://levels", payload);
    w.host.run_one(std::chrono::milliseconds(100));
    auto t1 = Clock::now();
    samples.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());

    state.PauseTiming();
    auto r0 = Clock::now();
    for (int i = 0; i < 3; ++i) {
      json copy = payload;
      benchmark::DoNotOptimize(copy);
    }
    auto r1 = Clock::now();
    reference.push_back(std::chrono::duration<double, std::nano>(r1 - r0).count());
    state.ResumeTiming();
  }
  if (w.delivered != 3 * static_cast<std::size_t>(state.iterations())) state.SkipWithError("wrong number of deliveries");
  auto p = percentiles(samples);
  auto r = percentiles(reference);
  state.counters["median_ns"] = p.median;
  state.counters["p99_ns"] = p.p99;
  state.counters["ref_median_ns"] = r.median;
  state.counters["ratio_to_ref"] = r.median > 0 ? p.median / r.median : 0;
  brunq::bench::record("bridge (fake host): event to three views, median", p.median, r.median, "ns", "<=3");
}
BENCHMARK(BM_EventToThreeViews)->Iterations(20000);

}  // namespace

BRUNQ_BENCHMARK_MAIN();

// One uploads pass sending N ended takes (three M4A tracks each, already encoded: a minute of AAC at 96 kbit/s)
// to the stand-in, beside the curl program posting the same files with the same form parts and headers one after
// another over one connection (`--next`), measured in the same run.
//
//   BM_UploadsPassVsCurl/N: uploads_pass on a library holding N ended take rows whose M4A files wait in the take
//     folder (read, posted, marked sent, removed; the row deleted once its three tracks are through), against one
//     curl run making the same 3N requests. Each iteration first copies the files and writes the rows, untimed,
//     since the pass removes both; a first round is left out of the figures (the stand-in's first requests are
//     slower for whichever side comes first). The pass also removes the emptied take folder. Counters: takes per
//     second of each, MB/s of ours, and ratio_vs_curl = curl time / pass time (1: as fast as curl; the goal is 0.8
//     or more).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/api_client.h"
#include "bench_report.h"
#include "api/credentials.h"
#include "api/secret_store.h"
#include "base/log.h"
#include "base/runtime.h"
#include "content/take_upload.h"
#include "content/uploads_task.h"
#include "core/app_state.h"
#include "core/config.h"
#include "encode_bench.h"
#include "native/linux/ffmpeg_m4a_encoder.h"
#include "native/recording_wav.h"
#include "recorder/recovery.h"
#include "standin/standin.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kApp = "io.brunq.bench";
constexpr const char* kUser = "u1";
constexpr const char* kMeeting = "m-bench";
constexpr const char* kTracks[] = {"microphone", "system", "mixed"};
constexpr std::int64_t kStartMs = 1000;
constexpr std::int64_t kEndMs = 61000;

// A minute of a tone at `hz` (the mix: both tones), encoded by the product's own encoder to `m4a`.
void make_track(const fs::path& dir, const std::string& name, std::vector<double> tones) {
  std::vector<std::int16_t> samples(60u * 48000u);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    double v = 0;
    for (double hz : tones) v += 8000.0 * std::sin(2.0 * 3.14159265358979 * hz * i / 48000.0);
    samples[i] = static_cast<std::int16_t>(v);
  }
  const fs::path wav = dir / (name + ".wav");
  auto w = brunq::native::create_recording_wav(wav);
  if (!w || !w->append(samples) || !w->finalize()) throw std::runtime_error("writing a track failed");
  if (!brunq::native::encode_m4a(wav, dir / (name + ".m4a"))) throw std::runtime_error("encoding a track failed");
  fs::remove(wav);
}

std::string take_id(int i) { return "take-" + std::to_string(i); }

void BM_UploadsPassVsCurl(benchmark::State& state) {
  const int takes = static_cast<int>(state.range(0));
  // The per-track info lines would bury the figures.
  brunq::base::log::init(brunq::base::log::Options{.filter = "warn"});
  const fs::path dir = brunq::bench::make_scratch_folder(state, "brunq-uploads-bench");
  if (dir.empty()) return;
  const fs::path sources = dir / "sources";
  const fs::path folder = dir / "recordings" / kMeeting;
  fs::create_directories(sources);
  make_track(sources, "microphone", {440});
  make_track(sources, "system", {220});
  make_track(sources, "mixed", {440, 220});
  std::uintmax_t pass_bytes = 0;
  for (const char* track : kTracks) pass_bytes += fs::file_size(sources / (std::string(track) + ".m4a"));
  pass_bytes *= static_cast<std::uintmax_t>(takes);

  brunq::standin::Standin service;
  const std::string path = std::string("/v1/meetings/") + kMeeting + "/recordings";
  service.route("POST", path, brunq::standin::Reply::with_json(201, {{"data", nullptr}}),
                brunq::standin::Auth::access);
  service.start();
  auto previous = brunq::api::replace_secret_store_for_tests(brunq::api::make_memory_secret_store());
  const auto session = service.issue_session(kUser);
  brunq::api::store_session(brunq::api::CredentialEntry{kApp, "session"},
                            brunq::api::Tokens{session.access_token, session.refresh_token});

  brunq::base::Runtime rt(2, 2, "bench-rt");
  auto app = std::make_shared<brunq::core::AppState>(brunq::core::app_config(),
                                                     brunq::api::new_api_client(service.base_url(), kApp, "session"),
                                                     std::nullopt);
  **app->sign_in.user_id.lock() = kUser;
  app->platform.m4a_encoder = std::make_shared<brunq::native::FfmpegM4aEncoder>();
  auto opened = brunq::store::open_store(dir / "brunq.sqlite");
  if (!opened) {
    state.SkipWithError("no library");
    return;
  }
  std::shared_ptr<brunq::store::Store> library = *opened;
  (void)app->store.set(library);
  brunq::recorder::UnreadableTranscripts unreadable(dir / "unreadable-transcripts.json");
  const brunq::content::UploadsTask task{
      .state = app, .runtime = &rt, .accounts_file = dir / "accounts.json", .unreadable = &unreadable};

  // The same requests as one curl run: per track the file part, then the text parts, each segment after --next.
  std::vector<std::string> curl = {"curl"};
  for (int i = 0; i < takes; ++i) {
    for (const char* track : kTracks) {
      if (curl.size() > 1) curl.push_back("--next");
      const std::string id = take_id(i);
      curl.insert(curl.end(),
                  {"-sS", "--fail", "-o", "/dev/null", "-A", brunq::api::user_agent(), "-H",
                   "Authorization: Bearer " + session.access_token, "-H", "X-Brunq-Locale: en", "-H", "Accept:", "-H",
                   "Expect:", "-F",
                   "file=@" + (sources / (std::string(track) + ".m4a")).string() + ";type=audio/mp4;filename=" + id +
                       "-" + track + ".m4a",
                   "-F", "client_id=" + id + ":" + track, "-F", "kind=audio", "-F", std::string("track=") + track, "-F",
                   "start_ms=" + std::to_string(kStartMs), "-F", "end_ms=" + std::to_string(kEndMs),
                   service.base_url() + path});
    }
  }

  const std::size_t requests = 3u * static_cast<std::size_t>(takes);
  // The files and rows a pass takes away.
  auto lay_out = [&] {
    fs::create_directories(folder);
    for (int i = 0; i < takes; ++i) {
      const std::string id = take_id(i);
      for (const char* track : kTracks)
        fs::copy_file(sources / (std::string(track) + ".m4a"), folder / (id + "-" + track + ".m4a"),
                      fs::copy_options::overwrite_existing);
      library->insert_recording_row(id, kMeeting, kUser, kStartMs, folder / (id + "-microphone.wav"),
                                    folder / (id + "-system.wav"));
      library->mark_recording_ended(id, kEndMs, true);
    }
  };
  // One pass, then the curl run: the seconds of each, or none when a request did not go through.
  auto round = [&]() -> std::optional<std::pair<double, double>> {
    service.clear_log();
    auto t0 = Clock::now();
    boost::asio::co_spawn(rt.executor(), brunq::content::uploads_pass(task, false), boost::asio::use_future).get();
    auto t1 = Clock::now();
    const bool ours_sent = service.count("POST", path) == requests &&
                           library->pending_recording_rows(kUser, std::nullopt, true).empty() && !fs::exists(folder);
    service.clear_log();
    auto t2 = Clock::now();
    const int status = brunq::bench::run(curl);
    auto t3 = Clock::now();
    if (!ours_sent || status != 0 || service.count("POST", path) != requests) return std::nullopt;
    return std::pair{std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t3 - t2).count()};
  };

  // The round left out of the figures.
  lay_out();
  bool warmed = round().has_value();
  double t_ours = 0, t_curl = 0;
  for (auto _ : state) {
    state.PauseTiming();
    lay_out();
    state.ResumeTiming();
    auto took = warmed ? round() : std::nullopt;
    if (!took) {
      state.SkipWithError("an upload did not go through");
      break;
    }
    t_ours += took->first;
    t_curl += took->second;
  }
  rt.shutdown();
  brunq::api::replace_secret_store_for_tests(previous);
  fs::remove_all(dir);

  const double n = static_cast<double>(state.iterations());
  if (t_ours > 0 && t_curl > 0) {
    state.counters["takes_per_s"] = n * takes / t_ours;
    state.counters["curl_takes_per_s"] = n * takes / t_curl;
    state.counters["MB_per_s"] = n * static_cast<double>(pass_bytes) / 1e6 / t_ours;
    state.counters["ratio_vs_curl"] = t_curl / t_ours;
    brunq::bench::record("uploads pass: " + std::to_string(takes) + " takes (vs curl)", n * takes / t_ours,
                         n * takes / t_curl, "takes/s", ">=0.8");
  }
}

BENCHMARK(BM_UploadsPassVsCurl)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BRUNQ_BENCHMARK_MAIN();

// CPU cost of capturing: the microphone and the system audio captured together for one minute on a private
// PulseAudio daemon (speech played into the default sink and into the microphone's feed), against parec
// recording the same two sources with the same formats and fragment sizes during the same minute. Counters:
// each side's CPU time as a percentage of one core (ours also per capture thread), and parec / ours (above 1: ours is cheaper). Ours includes
// the thread draining the capture channel. The microphone is a source paced by its sink's clock, so a minute of
// speech arrives in real time (a pipe source would take it in as fast as it is written). Goal: at most 1.2 times
// parec. Needs pulseaudio, pactl, parec, pacat, espeak-ng and sox (scripts/install-deps.sh).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench_report.h"
#include "native/linux/pulse_audio.h"
#include "support/pulse_daemon.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace brunq::native;

constexpr auto kMinute = 60s;
const std::string kText =
    "Good morning everyone. Let us go through the open items from last week. The release is planned for "
    "Thursday, the migration still needs a review, and the customer call moved to the afternoon.";

double seconds(const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; }

double own_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// CPU seconds used so far by this process's thread named `name` (as the system holds it).
double thread_cpu_seconds(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() < 13) return 0;
    return double(std::stoull(f[11]) + std::stoull(f[12])) / double(sysconf(_SC_CLK_TCK));
  }
  return 0;
}

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Ends a recorder started by spawn() and returns the CPU time it used.
double stop_and_measure(pid_t pid) {
  if (pid <= 0) return 0;
  kill(pid, SIGINT);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

void BM_CaptureCpuVsParec(benchmark::State& state) {
  brunq::test::PulseDaemon daemon;
  if (!daemon.ok()) {
    state.SkipWithError(("private PulseAudio daemon: " + daemon.failure()).c_str());
    return;
  }
  auto mic = daemon.add_sink_fed_source("bench_mic", "Bench Mic", "s16le", 48000, 1);
  if (!daemon.add_null_sink("speakers", "Speakers") || !daemon.set_default_sink("speakers") || !mic ||
      !daemon.set_default_source("bench_mic")) {
    state.SkipWithError("setting up the daemon's devices failed");
    return;
  }
  pulse::PulseAudioCapture capture;
  double ours = 0, parec = 0, wall = 0, mic_thread = 0, system_thread = 0;
  std::size_t mic_frames = 0, system_frames = 0;
  for (auto _ : state) {
    auto played = daemon.play_speech("speakers", kText, 75);
    auto spoken = daemon.play_speech(mic->sink, kText, 75);
    if (!played || !spoken) {
      state.SkipWithError("espeak-ng, sox or pacat failed to start");
      return;
    }
    auto [tx, rx] = make_capture_channel();
    const double cpu0 = own_cpu_seconds();
    const auto t0 = Clock::now();
    auto microphone = capture.start_microphone(std::nullopt, tx);
    auto system = capture.start_system_audio(std::move(tx));
    if (!microphone || !system) {
      state.SkipWithError("a capture did not start");
      return;
    }
    // The fragment both captures ask for.
    const std::string latency = "--latency-msec=" + std::to_string(pulse::kCaptureFragment.count());
    const pid_t parec_system = spawn({"parec", "-d", "speakers.monitor", "--raw", "--format=float32le",
                                      "--rate=48000", "--channels=2", latency.c_str(), "/dev/null"});
    const pid_t parec_mic = spawn({"parec", "-d", "bench_mic", "--raw", "--format=s16le", "--rate=48000",
                                   "--channels=1", latency.c_str(), "/dev/null"});
    while (Clock::now() < t0 + kMinute) {
      if (auto c = rx.recv_for(100ms)) (c->source == AudioSource::System ? system_frames : mic_frames) += c->frames();
    }
    mic_thread += thread_cpu_seconds("brunq-mic");
    system_thread += thread_cpu_seconds("brunq-system-au");
    stop_capture(*microphone);
    stop_capture(system->handle);
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    ours += own_cpu_seconds() - cpu0;
    parec += stop_and_measure(parec_system) + stop_and_measure(parec_mic);
  }
  state.counters["brunq_core_pct"] = 100.0 * ours / wall;
  state.counters["parec_core_pct"] = 100.0 * parec / wall;
  state.counters["mic_thread_pct"] = 100.0 * mic_thread / wall;
  state.counters["system_thread_pct"] = 100.0 * system_thread / wall;
  state.counters["ratio_vs_parec"] = parec / ours;
  brunq::bench::record("capture CPU, microphone and system (vs parec)", 100.0 * ours / wall, 100.0 * parec / wall,
                       "% core", "<=1.2");
  state.counters["system_s"] = double(system_frames) / 48000.0 / double(state.iterations());
  state.counters["microphone_s"] = double(mic_frames) / 48000.0 / double(state.iterations());
}

BENCHMARK(BM_CaptureCpuVsParec)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BRUNQ_BENCHMARK_MAIN();

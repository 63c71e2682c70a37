// CPU cost of call detection: the detection task runs for one minute of real time with the real probe (a
// private PulseAudio daemon with two recording clients fed in real time, one of them a copy of pacat named
// "zoom", and a private X server with twenty titled windows), once at the idle period (2 s) and once at the
// recording period (1 s, with a meeting recording and its call-app report). Counters: the task's CPU time as a
// percentage of one core, the same for one of the recording clients over the same minute, and parec / ours
// (above 1: the task costs less than one recording client). Goals: at most twice that recording client's CPU at
// the idle period, and at most four times it at the recording period (twice the passes). Needs pulseaudio, pactl,
// pacat and Xvfb.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "awareness/call_detection_task.h"
#include "native/linux/pulse_audio.h"
#include "native/linux/x11_desktop_windows.h"
#include "support/pulse_daemon.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
namespace aw = brunq::awareness;

constexpr auto kMinute = 60s;

double seconds(const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; }

double own_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// CPU seconds used so far by another process.
double process_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  if (text.empty()) return 0;
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  if (f.size() < 13) return 0;
  return double(std::stoull(f[11]) + std::stoull(f[12])) / double(sysconf(_SC_CLK_TCK));
}

std::string pacat_path() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    auto p = std::filesystem::path(dir) / "pacat";
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// Twenty mapped windows with titles and process ids, spread over the given processes; the connection stays
// open for the minute.
xcb_connection_t* make_windows(const std::vector<std::uint32_t>& pids) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return nullptr;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  auto atom = [c](const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return a;
  };
  const xcb_atom_t net_wm_name = atom("_NET_WM_NAME");
  const xcb_atom_t utf8 = atom("UTF8_STRING");
  const xcb_atom_t net_wm_pid = atom("_NET_WM_PID");
  for (int i = 0; i < 20; ++i) {
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 10, 10, 50, 40, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    const std::string title = i == 0 ? "Zoom Meeting" : "Document " + std::to_string(i) + " \xE2\x80\x94 Editor";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, net_wm_name, utf8, 8, title.size(), title.data());
    const std::uint32_t pid = pids[std::size_t(i) % pids.size()];
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, net_wm_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(c, w);
  }
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return c;
}

void BM_CallDetectionCpu(benchmark::State& state, bool recording) {
  brunq::test::PulseDaemon daemon;
  if (!daemon.ok()) return state.SkipWithError(("private PulseAudio daemon: " + daemon.failure()).c_str());
  brunq::test::XvfbServer xvfb;
  if (!xvfb.ok()) return state.SkipWithError(("Xvfb: " + xvfb.failure()).c_str());
  // A source paced by its null sink's clock, fed silence in real time, so the recording clients do their usual
  // work for the whole minute.
  auto desk = daemon.add_sink_fed_source("desk", "Desk Mic", "s16le", 48000, 1);
  if (!desk) return state.SkipWithError("setting up the daemon's source failed");
  auto player = brunq::test::ChildProcess::spawn(
      {"sh", "-c", "exec pacat --raw --format=s16le --rate=48000 --channels=1 -d " + desk->sink + " </dev/zero"});
  if (!player) return state.SkipWithError("the player did not start");
  const std::string pacat = pacat_path();
  if (pacat.empty()) return state.SkipWithError("pacat is not installed");
  brunq::test::TempDir dir;
  const auto zoom = dir.path() / "zoom";
  std::filesystem::copy_file(pacat, zoom);
  std::filesystem::permissions(zoom, std::filesystem::perms::owner_all);
  auto zoom_client =
      brunq::test::ChildProcess::spawn({"sh", "-c", "exec '" + zoom.string() + "' --record --raw -d desk >/dev/null"});
  auto parec = brunq::test::ChildProcess::spawn({"sh", "-c", "exec parec --raw -d desk >/dev/null"});
  if (!zoom_client || !parec) return state.SkipWithError("the recording clients did not start");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The two clients and the remapping module's own stream.
  while (daemon.source_output_count().value_or(0) < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  if (daemon.source_output_count().value_or(0) < 3) return state.SkipWithError("the recording clients do not record");
  xcb_connection_t* x = make_windows({static_cast<std::uint32_t>(zoom_client->pid()),
                                      static_cast<std::uint32_t>(parec->pid()), static_cast<std::uint32_t>(::getpid())});
  if (!x) return state.SkipWithError("no connection to Xvfb");

  int reports = 0;
  for (auto _ : state) {
    aw::AwarenessState awareness;  // the real clock
    aw::CallsDeps deps;
    auto sessions = std::make_shared<brunq::native::pulse::PulseMicrophoneSessions>();
    auto windows = std::make_shared<brunq::native::X11DesktopWindows>();
    deps.scan = [sessions, windows] { return brunq::native::scan_microphone_users(*sessions, *windows); };
    if (recording)
      deps.recording = []() -> boost::asio::awaitable<aw::RecordingView> { co_return aw::RecordingView{true, false, "m1"}; };
    deps.signed_in = []() -> boost::asio::awaitable<bool> { co_return true; };
    deps.apply = [](const aw::CardUpdate&) {};
    deps.patch = [&reports](std::string, nlohmann::json) -> boost::asio::awaitable<brunq::api::ApiResult> {
      ++reports;
      co_return nlohmann::json(nullptr);
    };
    boost::asio::io_context io;
    boost::asio::thread_pool pool(1);
    deps.blocking = pool.get_executor();

    // One listing first: what a process pays once (the sound server's connection, loading ICU's data for the
    // titles) is not part of a minute of passes.
    (void)deps.scan();
    const double parec_before = process_cpu_seconds(parec->pid());
    const double before = own_cpu_seconds();
    const auto started = std::chrono::steady_clock::now();
    boost::asio::co_spawn(io, aw::run_call_detection(awareness, std::move(deps), static_cast<std::uint32_t>(::getpid())),
                          boost::asio::detached);
    io.run_for(kMinute);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    io.stop();
    pool.join();
    const double ours = own_cpu_seconds() - before;
    const double reference = process_cpu_seconds(parec->pid()) - parec_before;
    state.counters["calls_core_pct"] = 100.0 * ours / wall;
    state.counters["parec_core_pct"] = 100.0 * reference / wall;
    state.counters["ratio_vs_parec"] = ours > 0 ? reference / ours : 0;
    brunq::bench::record(recording ? "call detection CPU, recording (vs one parec)"
                                   : "call detection CPU, idle (vs one parec)",
                         100.0 * ours / wall, 100.0 * reference / wall, "% core", recording ? "<=4" : "<=2");
  }
  state.counters["reports"] = reports;
  xcb_disconnect(x);
}

}  // namespace

BENCHMARK_CAPTURE(BM_CallDetectionCpu, idle, false)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_CallDetectionCpu, recording, true)->Unit(benchmark::kSecond)->Iterations(1);

BRUNQ_BENCHMARK_MAIN();

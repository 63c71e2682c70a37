// Start-up and idle memory of the real program under a private X server.
//
//   BM_StartToFirstPaint: from process start to the main page's first paint (the host's paint probe), with
//     the time to the main window's creation as the reference measured in the same run.
//   BM_IdleMemory: resident memory of the idle program a few seconds after the paint: the back end alone and
//     with its WebKit processes (RSS and PSS; PSS shares pages fairly between the processes).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string g_display;
fs::path g_home;

bool have(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

pid_t start_xvfb() {
  for (int n = 60; n < 160; ++n) {
    if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
      continue;
    g_display = ":" + std::to_string(n);
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execlp("Xvfb", "Xvfb", g_display.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", nullptr);
      _exit(127);
    }
    for (int i = 0; i < 200 && !fs::exists("/tmp/.X11-unix/X" + std::to_string(n)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return pid;
  }
  return -1;
}

struct Run {
  pid_t session = -1;  // dbus-run-session
  int err = -1;        // the program's standard error
  std::string output;
  Clock::time_point started;
};

Run launch() {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  Run run;
  run.started = Clock::now();
  run.session = fork();
  if (run.session == 0) {
    dup2(fds[1], 2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(fds[0]);
    close(fds[1]);
    setenv("DISPLAY", g_display.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("HOME", g_home.c_str(), 1);
    setenv("XDG_DATA_HOME", (g_home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g_home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (g_home / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (g_home / "run").c_str(), 1);
    setenv("BRUNQ_LOG", "warn,brunq_desktop_lib::host=debug", 1);
    execlp("dbus-run-session", "dbus-run-session", "--", BRUNQ_EXE, nullptr);
    _exit(127);
  }
  close(fds[1]);
  run.err = fds[0];
  return run;
}

// Reads the program's output until `needle` appears; the time it appeared, or none after `limit`.
std::optional<Clock::time_point> wait_for(Run& run, std::string_view needle, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (run.output.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{run.err, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = read(run.err, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    run.output.append(buf, static_cast<size_t>(n));
  }
  return Clock::now();
}

std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    std::getline(in, line);
    auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(line.substr(close_paren + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    out[std::stoi(name)] = ppid;
  }
  return out;
}

std::set<pid_t> descendants(pid_t root) {
  auto all = parents();
  std::set<pid_t> out;
  bool grew = true;
  while (grew) {
    grew = false;
    for (auto [pid, ppid] : all)
      if ((ppid == root || out.contains(ppid)) && out.insert(pid).second) grew = true;
  }
  return out;
}

std::string comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

// A field of /proc/<pid>/smaps_rollup in KiB ("Rss:", "Pss:").
double field_kib(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::atof(line.c_str() + key.size());
  return 0;
}

pid_t program_pid(pid_t session) {
  for (pid_t p : descendants(session))
    if (comm(p) == "brunq") return p;
  return -1;
}

void stop(Run& run) {
  if (pid_t p = program_pid(run.session); p > 0) kill(p, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(run.session, &status, WNOHANG) == run.session) {
      close(run.err);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(run.session, SIGKILL);
  waitpid(run.session, &status, 0);
  close(run.err);
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void BM_StartToFirstPaint(benchmark::State& state) {
  double window_total = 0, paint_total = 0;
  int runs = 0;
  for (auto _ : state) {
    Run run = launch();
    auto window = wait_for(run, "host: window main created", std::chrono::seconds(60));
    auto paint = window ? wait_for(run, "host: main painted", std::chrono::seconds(60)) : std::nullopt;
    stop(run);
    if (!window || !paint) {
      state.SkipWithError("the main page did not paint within 60 s");
      return;
    }
    state.SetIterationTime(ms_between(run.started, *paint) / 1000.0);
    window_total += ms_between(run.started, *window);
    paint_total += ms_between(run.started, *paint);
    ++runs;
  }
  if (runs == 0) return;
  state.counters["window_ms"] = window_total / runs;
  state.counters["paint_ms"] = paint_total / runs;
  state.counters["paint_over_window"] = paint_total / window_total;
  brunq::bench::record("start to first paint (vs to the window)", paint_total / runs, window_total / runs, "ms");
}
BENCHMARK(BM_StartToFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_IdleMemory(benchmark::State& state) {
  for (auto _ : state) {
    Run run = launch();
    if (!wait_for(run, "host: main painted", std::chrono::seconds(60))) {
      stop(run);
      state.SkipWithError("the main page did not paint within 60 s");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // idle
    pid_t program = program_pid(run.session);
    double backend_rss = field_kib(program, "Rss:"), backend_pss = field_kib(program, "Pss:");
    double total_rss = backend_rss, total_pss = backend_pss;
    int web_processes = 0;
    for (pid_t p : descendants(program)) {
      total_rss += field_kib(p, "Rss:");
      total_pss += field_kib(p, "Pss:");
      ++web_processes;
    }
    stop(run);
    state.counters["backend_rss_mib"] = backend_rss / 1024;
    state.counters["backend_pss_mib"] = backend_pss / 1024;
    state.counters["total_rss_mib"] = total_rss / 1024;
    state.counters["total_pss_mib"] = total_pss / 1024;
    state.counters["total_over_backend_pss"] = backend_pss > 0 ? total_pss / backend_pss : 0;
    state.counters["child_processes"] = web_processes;
    brunq::bench::record("idle memory PSS, all processes (vs the program's own)", total_pss / 1024,
                         backend_pss / 1024, "MiB");
  }
}
BENCHMARK(BM_IdleMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  for (const char* tool : {"Xvfb", "dbus-run-session"}) {
    if (!have(tool)) {
      std::printf("bench_startup: %s missing, skipped\n", tool);
      return 0;
    }
  }
  char tmpl[] = "/tmp/brunq-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_home = tmpl;
  fs::create_directories(g_home / "run");
  fs::permissions(g_home / "run", fs::perms::owner_all);
  pid_t xvfb = start_xvfb();
  if (xvfb <= 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  brunq::bench::print_results();
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  std::error_code ec;
  fs::remove_all(g_home, ec);
  return 0;
}

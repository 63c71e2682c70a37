// Start-up and idle memory of the real program under a private X server.
//
//   BM_StartToFirstPaint: from process start to the main page's first paint (the host's paint probe), with
//     the time to the main window's creation as the reference measured in the same run.
//   BM_FirstPaintVsReference: the same paint time of brunq against the bare reference program
//     (bench/reference_app.cpp) serving a page of the size of the main page's first load, launched one after the
//     other in each iteration. Cold: a fresh HOME and XDG folders for every launch; warm: one set per program,
//     used once before the clock starts. Goal: brunq at most 1.3 times the reference, cold.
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
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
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

// The program's HOME for one launch; XDG folders go below it.
fs::path g_launch_home;

Run launch(const char* exe = BRUNQ_EXE, std::vector<std::string> args = {}) {
  const fs::path home = g_launch_home.empty() ? g_home : g_launch_home;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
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
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    setenv("BRUNQ_LOG", "warn,brunq_desktop_lib::host=debug", 1);
    std::vector<char*> argv{const_cast<char*>("dbus-run-session"), const_cast<char*>("--"), const_cast<char*>(exe)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("dbus-run-session", argv.data());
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

// The launched program below dbus-run-session (by its name as /proc shows it, at most 15 characters).
pid_t program_pid(pid_t session, std::string_view name = "brunq") {
  for (pid_t p : descendants(session))
    if (comm(p) == name) return p;
  return -1;
}

void stop(Run& run, std::string_view name = "brunq") {
  if (pid_t p = program_pid(run.session, name); p > 0) kill(p, SIGTERM);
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

// The bytes of the main page's first load: index.html and the scripts and styles it names.
std::size_t first_load_bytes() {
  const fs::path dist = BRUNQ_WEB_DIST;
  std::ifstream in(dist / "index.html");
  const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t total = html.size();
  for (const char* attribute : {"src=\"/", "href=\"/"}) {
    for (auto at = html.find(attribute); at != std::string::npos; at = html.find(attribute, at + 1)) {
      const auto from = at + std::string_view(attribute).size();
      const auto to = html.find('"', from);
      std::error_code ec;
      const auto size = fs::file_size(dist / html.substr(from, to - from), ec);
      if (!ec) total += size;
    }
  }
  return html.empty() ? 0 : total;
}

// Milliseconds from launch to the paint line, or none.
std::optional<double> paint_ms(const char* exe, std::vector<std::string> args, std::string_view painted,
                               std::string_view name) {
  Run run = launch(exe, std::move(args));
  auto paint = wait_for(run, painted, std::chrono::seconds(60));
  stop(run, name);
  if (!paint) return std::nullopt;
  return ms_between(run.started, *paint);
}

void BM_FirstPaintVsReference(benchmark::State& state, bool cold) {
  const std::size_t bytes = first_load_bytes();
  if (bytes == 0) return state.SkipWithError("no web/dist/index.html: build the web pages first");
  const std::vector<std::string> ref_args{std::to_string(bytes)};
  const auto ours = [] { return paint_ms(BRUNQ_EXE, {}, "host: main painted", "brunq"); };
  const auto reference = [&] {
    return paint_ms(BRUNQ_REFERENCE_EXE, ref_args, "reference: painted", "brunq-bench-re");
  };
  const fs::path warm_ours = g_home / "warm-brunq", warm_reference = g_home / "warm-reference";
  int launch_count = 0;
  const auto home = [&](const fs::path& warm) {
    g_launch_home = cold ? g_home / ("cold-" + std::to_string(launch_count++)) : warm;
  };
  if (!cold) {  // the warm folders are filled once, untimed
    home(warm_ours);
    ours();
    home(warm_reference);
    reference();
  }
  double ours_total = 0, reference_total = 0;
  int runs = 0;
  for (auto _ : state) {
    home(warm_ours);
    const auto a = ours();
    home(warm_reference);
    const auto b = reference();
    if (!a || !b) {
      g_launch_home.clear();
      return state.SkipWithError("a program did not paint within 60 s");
    }
    state.SetIterationTime((*a + *b) / 1000.0);
    ours_total += *a;
    reference_total += *b;
    ++runs;
  }
  g_launch_home.clear();
  state.counters["brunq_paint_ms"] = ours_total / runs;
  state.counters["reference_paint_ms"] = reference_total / runs;
  state.counters["ratio"] = ours_total / reference_total;
  state.counters["page_bytes"] = static_cast<double>(bytes);
  brunq::bench::record(cold ? "start to first paint, cold (vs bare reference)"
                            : "start to first paint, warm (vs bare reference)",
                       ours_total / runs, reference_total / runs, "ms", cold ? "<=1.3" : "-");
}
BENCHMARK_CAPTURE(BM_FirstPaintVsReference, cold, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_FirstPaintVsReference, warm, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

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

// Start-up and idle memory of the real program under a private X server.
//
//   BM_StartToFirstPaint: from process start to the main page's first paint (the host's paint probe); the time
//     to the main window's creation is a counter beside it (a part of the start, not a reference).
//   BM_FirstPaintVsReference: the same paint time of brunq against the bare reference program
//     (bench/reference_app.cpp) serving a page of the size of the main page's first load, launched one after the
//     other in each iteration. Cold: a fresh HOME and XDG folders for every launch; warm: one set per program,
//     used once before the clock starts. Goal: brunq at most 1.3 times the reference, cold and warm.
//     Each prints the start-up trace of both programs: the steps each logs (toolkit, back end, library, keyring,
//     asset lookup, web process launch) and the page's own timings from its paint report (document and scripts
//     received, scripts parsed and run, content in #root, painted), in milliseconds from the launch.
//   BM_IdleMemoryVsReference: PSS of each process 10 s after the first paint (the program and every process it
//     started: WebKit's web and network processes) against the reference with the same number of views.
//     Goals: at most 1.2 times the reference in all, and the program's own process at most 1.2 times the
//     reference's.
//   The reference paints as the program does: without compositing where the program's log says GL is drawn by
//   the CPU. There the idle memory is measured once more against WebKit's default window, in rows without a goal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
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
#include "bench_session.h"
#include "support/private_bus.h"
#include "support/xvfb.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string g_display;
fs::path g_home;
// The launches' private D-Bus sessions: none of the machine's services (support/private_bus.h).
fs::path g_bus_config;

struct Run {
  pid_t session = -1;  // dbus-run-session
  int err = -1;        // the program's standard error
  std::string output;
  Clock::time_point started;
  double started_epoch_ms = 0;  // the same instant on the wall clock, which the programs' log lines carry
};

// The program's HOME for one launch; XDG folders go below it.
fs::path g_launch_home;

// The program's log line when its views paint without compositing (GL drawn by the CPU); the reference then
// paints the same way, so both do the same work at the least cost.
constexpr std::string_view kPaintsPlain = "host: GL is drawn by the CPU here";
bool g_program_paints_plain = false;

// The reference's arguments: `args` behind "--no-acceleration" while the program paints without compositing.
std::vector<std::string> reference_args(std::vector<std::string> args, bool like_program = true) {
  if (like_program && g_program_paints_plain) args.insert(args.begin(), "--no-acceleration");
  return args;
}

double epoch_ms_now() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Run launch(const char* exe = BRUNQ_EXE, std::vector<std::string> args = {}) {
  const fs::path home = g_launch_home.empty() ? g_home : g_launch_home;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  Run run;
  run.started = Clock::now();
  run.started_epoch_ms = epoch_ms_now();
  run.session = fork();
  if (run.session == 0) {
    dup2(fds[1], 2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(fds[0]);
    close(fds[1]);
    brunq::bench::use_home(home, g_display);
    setenv("BRUNQ_LOG", "warn,brunq_desktop_lib::host=debug,brunq_desktop_lib::startup=debug", 1);
    std::string config = "--config-file=" + g_bus_config.string();
    std::vector<char*> argv{const_cast<char*>("dbus-run-session"), config.data(), const_cast<char*>("--"),
                            const_cast<char*>(exe)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("dbus-run-session", argv.data());
    _exit(127);
  }
  close(fds[1]);
  run.err = fds[0];
  return run;
}

// Reads the program's output until a whole line holding `needle` has come; the time it came, or none after
// `limit`.
std::optional<Clock::time_point> wait_for(Run& run, std::string_view needle, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto at = run.output.find(needle); at != std::string::npos && run.output.find('\n', at) != std::string::npos)
      return Clock::now();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{run.err, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = read(run.err, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    run.output.append(buf, static_cast<size_t>(n));
  }
}

// The rest of the first line holding `needle`, after it.
std::string line_after(const std::string& output, std::string_view needle) {
  auto at = output.find(needle);
  if (at == std::string::npos) return {};
  at += needle.size();
  return output.substr(at, output.find('\n', at) - at);
}

// The wall-clock time of a log line "[2026-12-14T11:30:00.123Z level] ...", in milliseconds of the epoch.
std::optional<double> line_epoch_ms(std::string_view line) {
  std::tm tm{};
  int ms = 0;
  if (line.size() < 26 || line[0] != '[') return std::nullopt;
  if (std::sscanf(std::string(line.substr(1, 24)).c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(timegm(&tm)) * 1000.0 + ms;
}

// A program's start-up steps, in milliseconds from the launch: the log lines' own times for the steps the
// program logs, and for the page's steps the paint report's timings (from the document's time origin).
using Trace = std::vector<std::pair<std::string, double>>;

// `steps`: the text that marks a step in a log line, and the step's name in the trace (the first line only).
Trace read_trace(const Run& run, const std::vector<std::pair<std::string, std::string>>& steps,
                 std::string_view painted) {
  Trace trace;
  std::set<std::string> seen;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    auto at = line_epoch_ms(line);
    if (!at) continue;
    for (const auto& [marker, name] : steps) {
      if (line.find(marker) == std::string::npos || !seen.insert(name).second) continue;
      trace.emplace_back(name, *at - run.started_epoch_ms);
      if (auto in = line.find(" in ", line.find(marker)); in != std::string::npos)
        trace.emplace_back("  (" + name + " took)", -std::atof(line.c_str() + in + 4));
    }
  }
  const std::string report = line_after(run.output, painted);
  const auto brace = report.find('{');
  if (brace != std::string::npos) {
    const std::string json = report.substr(brace);
    const auto number = [&json](std::string_view key) -> std::optional<double> {
      const std::string quoted = "\"" + std::string(key) + "\":";
      auto at = json.find(quoted);
      if (at == std::string::npos) return std::nullopt;
      return std::atof(json.c_str() + at + quoted.size());
    };
    if (auto origin = number("origin"); origin && *origin > 0) {
      const double from_launch = *origin - run.started_epoch_ms;
      trace.emplace_back("page: navigation starts (time origin)", from_launch);
      for (auto [key, name] : {std::pair{"document_ms", "page: document received"},
                               std::pair{"scripts_ms", "page: last script received"},
                               std::pair{"loaded_ms", "page: scripts parsed and run (DOMContentLoaded)"},
                               std::pair{"filled_ms", "page: content in #root"},
                               std::pair{"ms", "page: painted (probe)"}}) {
        if (auto v = number(key); v && *v >= 0) trace.emplace_back(name, from_launch + *v);
      }
    }
  }
  // Durations (negative here) follow the step they belong to.
  std::stable_sort(trace.begin(), trace.end(), [](const auto& a, const auto& b) {
    const double x = a.second < 0 ? 1e12 : a.second, y = b.second < 0 ? 1e12 : b.second;
    return x < y;
  });
  return trace;
}

const std::vector<std::pair<std::string, std::string>> kOurSteps = {
    {"startup: logging ready", "process running (logging ready)"},
    {"startup: back end ready", "back end made"},
    {"startup: toolkit ready", "GTK initialised"},
    {"startup: window icon looked up", "window icon looked up in the icon theme"},
    {"startup: web context ready", "web context made"},
    {"startup: plugins ready", "plugins initialised"},
    {"startup: bridge ready", "bridge made"},
    {"host: window main created", "main window and view made"},
    {"startup: web process launching", "web process launch"},
    {"startup: library open", "library open"},
    {"startup: tray made", "setup: tray made"},
    {"startup: background tasks started", "setup: background tasks started"},
    {"startup: deep links registered", "setup: deep links registered"},
    {"startup: setup done", "setup done"},
    {"startup: main loop starts", "main loop starts"},
    {"startup: asset /index.html", "asset lookup: index.html"},
    {"startup: keyring read", "keyring read"},
    {"host: main painted", "paint reported to the host"},
};
const std::vector<std::pair<std::string, std::string>> kReferenceSteps = {
    {"reference: started", "process running"},
    {"reference: toolkit ready", "GTK initialised"},
    {"reference: window created", "window made"},
    {"reference: web process launching", "web process launch"},
    {"reference: asset /index.html", "asset lookup: index.html"},
    {"reference: painted", "paint reported to the host"},
};

// The mean of each step over the runs, in the order of the first run.
struct TraceSum {
  std::vector<std::string> order;
  std::map<std::string, std::pair<double, int>> sums;
  void add(const Trace& t) {
    for (const auto& [name, ms] : t) {
      if (!sums.contains(name)) order.push_back(name);
      auto& [sum, count] = sums[name];
      sum += ms;
      ++count;
    }
  }
  void print(const std::string& title) const {
    std::printf("start-up trace, %s (ms from launch, mean of the runs):\n", title.c_str());
    for (const auto& name : order) {
      const auto& [sum, count] = sums.at(name);
      std::printf("  %8.1f  %s\n", std::abs(sum / count), name.c_str());
    }
    std::fflush(stdout);
  }
};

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
  brunq::bench::record("start to first paint (the program alone)", paint_total / runs, 0, "ms");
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

struct Launch {
  double paint_ms = 0;
  Trace trace;
};

// One launch up to the paint line: milliseconds from launch and the start-up trace, or none.
std::optional<Launch> paint_ms(const char* exe, std::vector<std::string> args, std::string_view painted,
                               std::string_view name, const std::vector<std::pair<std::string, std::string>>& steps) {
  Run run = launch(exe, std::move(args));
  auto paint = wait_for(run, painted, std::chrono::seconds(60));
  if (name == "brunq") g_program_paints_plain = run.output.contains(kPaintsPlain);
  stop(run, name);
  if (!paint) return std::nullopt;
  return Launch{ms_between(run.started, *paint), read_trace(run, steps, painted)};
}

void BM_FirstPaintVsReference(benchmark::State& state, bool cold) {
  const std::size_t bytes = first_load_bytes();
  if (bytes == 0) return state.SkipWithError("no web/dist/index.html: build the web pages first");
  const auto ours = [] { return paint_ms(BRUNQ_EXE, {}, "host: main painted", "brunq", kOurSteps); };
  const auto reference = [&] {
    return paint_ms(BRUNQ_REFERENCE_EXE, reference_args({std::to_string(bytes)}), "reference: painted",
                    "brunq-bench-ref", kReferenceSteps);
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
  TraceSum our_trace, reference_trace;
  for (auto _ : state) {
    home(warm_ours);
    const auto a = ours();
    home(warm_reference);
    const auto b = reference();
    if (!a || !b) {
      g_launch_home.clear();
      return state.SkipWithError("a program did not paint within 60 s");
    }
    state.SetIterationTime((a->paint_ms + b->paint_ms) / 1000.0);
    ours_total += a->paint_ms;
    reference_total += b->paint_ms;
    our_trace.add(a->trace);
    reference_trace.add(b->trace);
    ++runs;
  }
  g_launch_home.clear();
  const std::string kind = cold ? "cold" : "warm";
  our_trace.print("brunq, " + kind);
  reference_trace.print("reference, " + kind);
  state.counters["brunq_paint_ms"] = ours_total / runs;
  state.counters["reference_paint_ms"] = reference_total / runs;
  state.counters["ratio"] = ours_total / reference_total;
  state.counters["page_bytes"] = static_cast<double>(bytes);
  brunq::bench::record("start to first paint, " + kind + " (vs bare reference)", ours_total / runs,
                       reference_total / runs, "ms", "<=1.3");
}
BENCHMARK_CAPTURE(BM_FirstPaintVsReference, cold, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_FirstPaintVsReference, warm, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// PSS and RSS of a program and of every process below it, in KiB, one entry per process (the program first).
struct ProcessMemory {
  std::string name;
  pid_t pid = 0;
  double pss_kib = 0;
  double rss_kib = 0;
  double uss_kib = 0;
};

std::vector<ProcessMemory> memory_of(pid_t program) {
  const auto of = [](pid_t p) {
    return ProcessMemory{comm(p), p, field_kib(p, "Pss:"), field_kib(p, "Rss:"),
                         field_kib(p, "Private_Clean:") + field_kib(p, "Private_Dirty:")};
  };
  std::vector<ProcessMemory> out{of(program)};
  for (pid_t p : descendants(program)) out.push_back(of(p));
  return out;
}

// The idle program 10 s after its first paint against the reference showing the same number of views (the main
// window's one; the panel and the prompt card are made only when first shown), each started with fresh folders.
// The reference paints as the program does (`like_program`), or with WebKit's compositing. USS (the process's
// private pages) is printed beside PSS: it does not depend on what else runs.
using Memory = std::vector<ProcessMemory>;
std::optional<std::pair<Memory, Memory>> idle_memory(std::size_t bytes, bool like_program, const std::string& tag) {
  // Both run at once and are measured at the same moment: PSS shares each page among the processes mapping it,
  // so two programs measured at different times would see different neighbours. The reference starts once the
  // program has made its window, by when its log has said how it paints.
  g_launch_home = g_home / ("idle-brunq" + tag);
  Run our_run = launch();
  const bool made = wait_for(our_run, "host: window main created", std::chrono::seconds(60)).has_value();
  g_program_paints_plain = our_run.output.contains(kPaintsPlain);
  g_launch_home = g_home / ("idle-reference" + tag);
  Run reference_run = launch(BRUNQ_REFERENCE_EXE, reference_args({std::to_string(bytes)}, like_program));
  g_launch_home.clear();
  const bool painted = made && wait_for(our_run, "host: main painted", std::chrono::seconds(60)) &&
                       wait_for(reference_run, "reference: painted", std::chrono::seconds(60));
  std::optional<Memory> ours, reference;
  if (painted) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    ours = memory_of(program_pid(our_run.session, "brunq"));
    reference = memory_of(program_pid(reference_run.session, "brunq-bench-ref"));
  }
  stop(our_run, "brunq");
  stop(reference_run, "brunq-bench-ref");
  if (!ours || !reference) return std::nullopt;
  return std::pair{std::move(*ours), std::move(*reference)};
}

double total_pss_mib(const Memory& m) {
  double pss = 0;
  for (const auto& p : m) pss += p.pss_kib;
  return pss / 1024;
}

void print_memory(const char* title, const Memory& list) {
  std::printf("idle memory, %s, 10 s after the first paint (MiB):\n", title);
  for (const auto& p : list)
    std::printf("  %-18s pid %-7d PSS %7.1f  USS %7.1f  RSS %7.1f\n", p.name.c_str(), p.pid, p.pss_kib / 1024,
                p.uss_kib / 1024, p.rss_kib / 1024);
  std::printf("  %-30s PSS %7.1f\n", "all processes", total_pss_mib(list));
}

void BM_IdleMemoryVsReference(benchmark::State& state) {
  const std::size_t bytes = first_load_bytes();
  if (bytes == 0) return state.SkipWithError("no web/dist/index.html: build the web pages first");
  for (auto _ : state) {
    const auto measured = idle_memory(bytes, true, "");
    if (!measured) return state.SkipWithError("a program did not paint within 60 s");
    const auto& [ours, reference] = *measured;
    print_memory("brunq", ours);
    print_memory(g_program_paints_plain ? "reference, painting without compositing as the program does" : "reference",
                 reference);
    std::fflush(stdout);
    state.counters["brunq_total_pss_mib"] = total_pss_mib(ours);
    state.counters["reference_total_pss_mib"] = total_pss_mib(reference);
    state.counters["brunq_own_pss_mib"] = ours.front().pss_kib / 1024;
    state.counters["reference_own_pss_mib"] = reference.front().pss_kib / 1024;
    state.counters["brunq_processes"] = static_cast<double>(ours.size());
    brunq::bench::record("idle memory PSS 10 s after paint, all processes", total_pss_mib(ours),
                         total_pss_mib(reference), "MiB", "<=1.2");
    brunq::bench::record("idle memory PSS, the program's own process", ours.front().pss_kib / 1024,
                         reference.front().pss_kib / 1024, "MiB", "<=1.2");
    if (!g_program_paints_plain) continue;
    // Where the program paints without compositing, the same against WebKit's default window, without a goal:
    // what the choice of painting saves.
    const auto composited = idle_memory(bytes, false, "-composited");
    if (!composited) return state.SkipWithError("a program did not paint within 60 s");
    print_memory("reference with WebKit's compositing", composited->second);
    brunq::bench::record("idle memory PSS, all processes (vs bare window with compositing)",
                         total_pss_mib(composited->first), total_pss_mib(composited->second), "MiB", "-");
    brunq::bench::record("idle memory PSS, own process (vs bare window with compositing)",
                         composited->first.front().pss_kib / 1024, composited->second.front().pss_kib / 1024, "MiB",
                         "-");
  }
}
BENCHMARK(BM_IdleMemoryVsReference)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (!brunq::bench::have_tools("bench_startup", {"Xvfb", "dbus-run-session"})) return 0;
  g_home = brunq::bench::make_bench_home();
  if (g_home.empty()) return 1;
  auto bus = brunq::test::write_private_bus(g_home / "dbus");
  if (!bus) {
    std::fprintf(stderr, "D-Bus: %s\n", bus.error().c_str());
    return 1;
  }
  g_bus_config = *bus;
  brunq::test::XvfbServer xvfb({.width = 1600, .height = 1000});
  if (!xvfb.ok()) {
    std::fprintf(stderr, "Xvfb: %s\n", xvfb.failure().c_str());
    return 1;
  }
  g_display = xvfb.display();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  brunq::bench::print_results();
  std::error_code ec;
  fs::remove_all(g_home, ec);
  return 0;
}

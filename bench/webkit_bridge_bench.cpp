// The command bridge in a real WebKit view on a private X server: the round trip from a page's call of a
// synchronous command (the page bridge's own steps: the request made into JSON text, posted to the host's
// replying handler, the reply parsed and unwrapped) to its resolved promise, through the GTK host, the bridge
// and the real back end's dispatcher, in the main window showing the main page. Beside it, in the same run, the
// bare reference program's round trip of a script message through a handler that replies
// (bench/reference_app.cpp). Both pages time batches of 100 awaited calls (the page's clock is coarse); the
// figure is the median of the batches' mean per call. Ours runs in two halves, the reference before, between
// and after them; each side's figure is the mean of its runs' medians. Goal: at most 1.5 times the reference. Printed beside it, not a goal: a bare script message in our own
// view, timed batch by batch between ours, which shows what the bridge adds under the same load. The back end's
// share alone is bench_bridge's fake-host round trip.
//
// The program re-runs itself inside a private D-Bus session (dbus-run-session) that starts none of the machine's
// services, with its own HOME and XDG folders and credentials kept in memory.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/backend.h"
#include "base/log.h"
#include "bench_report.h"
#include "bench_session.h"
#include "support/private_bus.h"
#include "support/xvfb.h"
#include "host/gtk/context.h"
#include "host/gtk/gtk_host.h"
#include "host/gtk/window.h"

namespace fs = std::filesystem;

namespace {

constexpr long kRoundTrips = 3000;

// Runs the main loop until `done` or `seconds` have passed; whether `done` came. The loop waits in poll as the
// program's own main loop does (a tick every 20 ms checks the deadline), so a message wakes it at once.
template <typename F>
bool spin_until(F done, int seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool came = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      came = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return came;
}

// An async function body run in the view's page world; its resolved value as text, or none.
std::optional<std::string> call(WebKitWebView* view, const char* body, GVariant* args, int seconds = 120) {
  struct Wait {
    bool done = false;
    std::optional<std::string> text;
  } wait;
  webkit_web_view_call_async_javascript_function(
      view, body, -1, args, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (v) {
          char* text = jsc_value_to_string(v);
          w->text = text;
          g_free(text);
          g_object_unref(v);
        } else {
          std::fprintf(stderr, "bench_webkit_bridge: %s\n", error ? error->message : "the call failed");
          if (error) g_error_free(error);
        }
        w->done = true;
      },
      &wait);
  if (!spin_until([&] { return wait.done; }, seconds)) return std::nullopt;
  return wait.text;
}

// The page bridge's invoke, step for step (web/src/bridge/bridge.ts), timed in batches of 100 calls. Each batch
// has beside it a batch of bare script messages to an echoing handler of the same view (`echo`), so the two
// are measured under the same load: what our bridge adds to the engine's own round trip.
constexpr const char* kInvokeRoundTrips = R"js(
const h = window.webkit.messageHandlers.brunq;
const echo = window.webkit.messageHandlers.echo;
const invoke = async (cmd, args = {}) => {
  const reply = await h.postMessage(JSON.stringify({ cmd, args }));
  const r = typeof reply === 'string' ? JSON.parse(reply) : reply;
  if (!r || typeof r !== 'object' || typeof r.ok !== 'boolean') throw new Error('malformed reply from the host');
  if (!r.ok) throw r.error;
  return r.value ?? null;
};
const means = [];
const bare = [];
const timed = async (call) => {
  const t0 = performance.now();
  for (let i = 0; i < 100; ++i) await call();
  return (performance.now() - t0) * 10;
};
for (let b = 0; b < batches; ++b) {
  // Which of the two goes first alternates, so neither gains from its place.
  if (b % 2) bare.push(await timed(() => echo.postMessage('ping')));
  means.push(await timed(() => invoke('cancel_browser_sign_in')));
  if (!(b % 2)) bare.push(await timed(() => echo.postMessage('ping')));
}
means.sort((x, y) => x - y);
bare.sort((x, y) => x - y);
return means[means.length >> 1] + ' ' + means[means.length - 1] + ' ' + bare[bare.length >> 1];
)js";

// The bench's echoing handler: answers a script message with its own text, as the reference program does.
gboolean echo_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), text);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  g_free(text);
  return TRUE;
}

constexpr const char* kPainted = R"js(
return await new Promise((resolve) => {
  const check = () => {
    const root = document.getElementById('root');
    if (root && root.childElementCount > 0) resolve('painted');
    else setTimeout(check, 20);
  };
  check();
});
)js";

std::pair<double, double> parse_pair(const std::string& text) {
  double a = 0, b = 0;
  if (std::sscanf(text.c_str(), "%lf %lf", &a, &b) != 2) return {0, 0};
  return {a, b};
}

struct OurTrip {
  double median = 0;
  double slowest = 0;
  double bare = 0;  // the bare script message in the same view, batch by batch beside ours
};

// Our round trip in microseconds, or none: two runs of half the calls, `between` run between them.
std::optional<OurTrip> ours(const std::function<void()>& between) {
  brunq::host::gtk::GtkHost host;
  brunq::app::Backend backend(host, brunq::app::BackendOptions{.args = {"bench"}, .workers = 1, .blocking_threads = 1});
  auto handlers = backend.handlers();
  handlers.setup = nullptr;  // no library, tray or background tasks: only the bridge and the dispatcher
  host.set_handlers(std::move(handlers));
  host.set_invoke_handler(backend.invoke_handler());
  if (auto built = host.build(brunq::host::gtk::generated_context(), {"bench"}); !built) {
    std::fprintf(stderr, "bench_webkit_bridge: %s\n", built.error().message.c_str());
    return std::nullopt;
  }
  auto main = std::dynamic_pointer_cast<brunq::host::gtk::GtkHostWindow>(host.window("main"));
  if (!main || !main->view()) return std::nullopt;
  // The page shows content and its own start-up calls settle (a navigation of its own drops a pending call:
  // asked again).
  bool shown = false;
  for (int attempt = 0; attempt < 10 && !shown; ++attempt) {
    shown = call(main->view(), kPainted, nullptr, 60).has_value();
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    spin_until([&] { return std::chrono::steady_clock::now() > settle; });
  }
  if (!shown) return std::nullopt;
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(main->view());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(echo_message), nullptr);
  OurTrip trip;
  for (int half = 0; half < 2; ++half) {
    if (half == 1) between();
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "batches", "d", static_cast<double>(kRoundTrips / 200));
    auto text = call(main->view(), kInvokeRoundTrips, g_variant_dict_end(&args));
    OurTrip run;
    if (!text || std::sscanf(text->c_str(), "%lf %lf %lf", &run.median, &run.slowest, &run.bare) != 3)
      return std::nullopt;
    trip.median += run.median / 2;
    trip.slowest = std::max(trip.slowest, run.slowest);
    trip.bare += run.bare / 2;
  }
  backend.shutdown();
  return trip;
}

// The reference program's round trip in microseconds (median and slowest batch), or none.
std::optional<std::pair<double, double>> reference() {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    const std::string trips = std::to_string(kRoundTrips / 2);
    execl(BRUNQ_REFERENCE_EXE, BRUNQ_REFERENCE_EXE, "200000", trips.c_str(), nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::string output;
  const std::string needle = "reference: round trip ";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  std::optional<std::pair<double, double>> result;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto at = output.find(needle); at != std::string::npos && output.find('\n', at) != std::string::npos) {
      result = parse_pair(output.substr(at + needle.size()));
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(fds[0]);
  return result;
}

int inside() {
  brunq::base::log::init({.filter = "warn"});
  // Ours runs in two halves and the reference before, between and after them; each figure is the mean of its
  // runs, so that a change of the machine's load during the run weighs on both sides alike.
  std::vector<std::optional<std::pair<double, double>>> references;
  references.push_back(reference());
  auto our_trip = ours([&] { references.push_back(reference()); });
  references.push_back(reference());
  std::optional<std::pair<double, double>> reference_trip;
  if (references.size() == 3 && std::all_of(references.begin(), references.end(), [](auto& r) { return r.has_value(); })) {
    reference_trip = std::pair{0.0, 0.0};
    for (const auto& r : references) {
      reference_trip->first += r->first / 3;
      reference_trip->second = std::max(reference_trip->second, r->second);
    }
  }
  if (!our_trip || !reference_trip || our_trip->median <= 0 || reference_trip->first <= 0) {
    std::printf("bench_webkit_bridge: a round trip did not complete (ours %s, reference %s)\n",
                our_trip ? "done" : "failed", reference_trip ? "done" : "failed");
    return 1;
  }
  std::printf("page invoke round trip: median %.1f us (slowest batch %.1f us); reference script message: median "
              "%.1f us (slowest batch %.1f us); %ld calls of ours, %ld of the reference\n",
              our_trip->median, our_trip->slowest, reference_trip->first, reference_trip->second, kRoundTrips,
              kRoundTrips / 2 * 3);
  std::printf("in our view, batch by batch: invoke %.1f us, bare script message %.1f us (%.2fx)\n", our_trip->median,
              our_trip->bare, our_trip->bare > 0 ? our_trip->median / our_trip->bare : 0.0);
  brunq::bench::record("bridge (WebKit view): invoke to resolved promise", our_trip->median, reference_trip->first,
                       "us", "<=1.5");
  brunq::bench::print_results();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("BRUNQ_BENCH_INSIDE")) return inside();
  (void)argc;
  if (!brunq::bench::have_tools("bench_webkit_bridge", {"Xvfb", "dbus-run-session"})) return 0;
  const fs::path home = brunq::bench::make_bench_home();
  if (home.empty()) return 1;
  const auto bus = brunq::test::write_private_bus(home / "dbus");
  if (!bus) {
    std::fprintf(stderr, "D-Bus: %s\n", bus.error().c_str());
    return 1;
  }
  const std::string bus_config = "--config-file=" + bus->string();
  brunq::test::XvfbServer xvfb({.width = 1600, .height = 1000});
  if (!xvfb.ok()) {
    std::fprintf(stderr, "Xvfb: %s\n", xvfb.failure().c_str());
    return 1;
  }
  const std::string display = xvfb.display();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    setenv("BRUNQ_BENCH_INSIDE", "1", 1);
    brunq::bench::use_home(home, display);
    setenv("BRUNQ_TEST_CREDENTIALS", "memory", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    execlp("dbus-run-session", "dbus-run-session", bus_config.c_str(), "--", self.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  (void)argv;
  std::error_code ec;
  fs::remove_all(home, ec);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

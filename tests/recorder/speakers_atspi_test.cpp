// The speakers watcher over the real accessibility bus: Chromium on a private X server (run_with_a11y_bus.sh)
// shows a local page laid out like a meeting, and the watcher reads its participants through AT-SPI.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "native/fake/fake_platform.h"
#include "native/linux/atspi_accessibility.h"
#include "recorder/speaker_watcher.h"
#include "support/temp_dir.h"

// POSIX leaves this declaration to the program. It has to stand outside the namespaces, or it
// would name another variable than the C library's.
extern char** environ;

namespace brunq::recorder {
namespace {

using namespace std::chrono_literals;

// The title is what find_meet_window searches for, and main supplies the landmark the snapshot
// starts from. Cy and the new microphone label arrive in the same callback, 4 s after the script
// runs, so the end of the muted span can be compared with Cy's presence.
constexpr const char* kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Meet - abc-defg-hij</title></head>
<body>
<main>
  <div class="tile"><div class="nm"><span>Ann</span></div><button aria-label="More options for Ann">i</button></div>
  <div class="tile"><div class="nm"><span>Ben</span></div><button aria-label="More options for Ben">i</button></div>
</main>
<button id="mic" aria-label="Turn on microphone (ctrl + d)">mic</button>
<script>
  // A participant joins and the microphone is switched on, once the watcher has seen the first page.
  setTimeout(() => {
    const tile = document.createElement('div');
    tile.className = 'tile';
    tile.innerHTML = '<div class="nm"><span>Cy</span></div><button aria-label="More options for Cy">i</button>';
    document.querySelector('main').appendChild(tile);
    document.getElementById('mic').setAttribute('aria-label', 'Turn off microphone (ctrl + d)');
  }, 4000);
</script>
</body></html>
)html";

// Returns what the command prints to standard output. A command that cannot run gives an empty
// string, not an error, so a missing tool shows up later as no window found.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The top-level window whose title starts with the page's, from the X server: xwininfo lists windows as
//   0x1a00004 "Meet - abc-defg-hij - Chromium": ("chromium" "Chromium")  ...
// and xprop answers "_NET_WM_PID(CARDINAL) = 1234".
std::optional<native::TopLevelWindow> find_meet_window() {
  const std::string tree = run("xwininfo -root -tree");
  std::size_t at = 0;
  while ((at = tree.find("\"Meet - abc-defg-hij", at)) != std::string::npos) {
    // The position found is the opening quote, so the next quote ends the title. The window id
    // stands before the title on its line, hence the search backwards for 0x.
    const std::size_t title_end = tree.find('"', at + 1);
    const std::size_t id_start = tree.rfind("0x", at);
    if (title_end == std::string::npos || id_start == std::string::npos) break;
    const std::string title = tree.substr(at + 1, title_end - at - 1);
    const std::string id = tree.substr(id_start, tree.find(' ', id_start) - id_start);
    // Moved on before the check below, so that a window skipped by continue is not found again for
    // ever.
    at = title_end;
    const std::string props = run("xprop -id " + id + " _NET_WM_PID");
    const std::size_t eq = props.find("= ");
    if (eq == std::string::npos) continue;
    return native::TopLevelWindow{std::stoull(id, nullptr, 16),
                                  static_cast<std::uint32_t>(std::stoul(props.substr(eq + 2))), title};
  }
  return std::nullopt;
}

nlohmann::json to_json(const native::ElementSnapshot& s) {
  nlohmann::json j{{"type", s.control_type}, {"name", s.name}, {"class", s.class_name}};
  for (const auto& c : s.children) j["children"].push_back(to_json(c));
  return j;
}

TEST(SpeakersAtspi, ReadsAMeetPageInChromium) {
  const char* ci = std::getenv("CI");
  if (!std::getenv("DISPLAY")) {
    // On CI a missing display fails the test, so a broken setup does not go by as a skip. An empty
    // CI variable counts as not set.
    if (ci && *ci) FAIL() << "no DISPLAY: run through run_with_a11y_bus.sh";
    GTEST_SKIP() << "no DISPLAY: run through run_with_a11y_bus.sh";
  }
  const char* env_chromium = std::getenv("BRUNQ_CHROMIUM");
  const std::string chromium = env_chromium ? env_chromium : "/usr/bin/chromium";

  test::TempDir dir;
  // The temporary stream closes at the end of the statement, so the page is written out before
  // Chromium opens it.
  std::ofstream(dir / "meet.html") << kPage;
  // A profile of its own keeps Chromium from handing the page to an instance that is already
  // running and then exiting.
  const std::string profile = (dir / "profile").string();
  const std::string url = "file://" + (dir / "meet.html").string();
  std::vector<std::string> args{chromium,
                                "--no-sandbox",
                                "--disable-gpu",
                                "--no-first-run",
                                "--no-default-browser-check",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--password-store=basic",
                                "--force-renderer-accessibility",
                                "--user-data-dir=" + profile,
                                url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Chromium joins the accessibility bus only when told accessibility is on; for the browser alone, the
  // desktop's setting stays as it is.
  std::vector<std::string> env{"ACCESSIBILITY_ENABLED=1"};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  // Pointers are taken once env is complete, because growth would move the strings. env must
  // outlive the spawn call.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t browser = 0;
  ASSERT_EQ(posix_spawn(&browser, chromium.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  // The destructor also runs on the early return of a failed ASSERT. Declared after dir, it ends
  // and reaps the browser before the directory object goes.
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } reap{browser};

  std::optional<native::TopLevelWindow> window;
  for (auto until = std::chrono::steady_clock::now() + 60s; !window && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    window = find_meet_window();
  }
  ASSERT_TRUE(window) << "no Meet window appeared";

  native::fake::FakePlatform fp;
  // The window list is fake but filled with the real window id and pid, so the accessibility side
  // is what runs for real.
  fp.desktop_windows->set_windows({*window});
  fp.desktop_windows->set_executable(window->pid, "chromium");
  auto accessibility = std::make_shared<native::atspi::AtspiAccessibility>();

  auto timeline = std::make_shared<base::Poisonable<native::speakers::SpeakerTimeline>>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread watcher(speaker_watcher_thread, SpeakerWatcherDeps{fp.desktop_windows, accessibility, {}, {}},
                      timeline, stop, WatcherClock::now());

  // Until the joined participant has been seen for a second.
  native::speakers::SpeakerTimeline seen;
  // Measures from the first start to the last end, so a gap between spans counts too.
  const auto seen_long_enough = [&] {
    const auto cy = seen.present.find("Cy");
    return cy != seen.present.end() && cy->second.back().end - cy->second.front().start >= 1.0;
  };
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !seen_long_enough() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(250ms);
    // The guard lasts for one round and the sleep comes before it, so the watcher can write while
    // the test waits.
    auto guard = timeline->lock();
    ASSERT_TRUE(guard);
    seen = **guard;
  }
  stop->store(true);
  watcher.join();

  EXPECT_EQ(seen.names, (std::vector<std::string>{"Ann", "Ben", "Cy"}));
  // Muted from the first page on, and no longer once the button's name changed.
  ASSERT_FALSE(seen.muted.empty());
  // Exact equality asks for the button to be read in the same look that first saw Ann.
  EXPECT_EQ(seen.muted.front().start, seen.present.at("Ann").front().start);
  ASSERT_TRUE(seen_long_enough());
  // If Cy was last seen at 6.0 s, the last muted span has to end before 5.5 s.
  EXPECT_LT(seen.muted.back().end, seen.present.at("Cy").back().end - 0.5);
  // The browser is ended only when the test returns, so the page is still open to be read here.
  if (HasFailure()) {
    // What the page looks like through AT-SPI, to see why.
    auto session = accessibility->connect();
    ASSERT_TRUE(session) << fmt_native_error(session.error());
    auto adopted = (*session)->open_window(*window);
    ASSERT_TRUE(adopted) << "no main landmark in " << window->title;
    auto snapshot = adopted->snapshot_main();
    ASSERT_TRUE(snapshot);
    ADD_FAILURE() << to_json(*snapshot).dump(1);
  }
}

}  // namespace
}  // namespace brunq::recorder

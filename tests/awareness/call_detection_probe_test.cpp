// Call detection over the real probe: a private PulseAudio daemon and a private X server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "awareness/call_detection_task.h"
#include "native/linux/pulse_audio.h"
#include "native/linux/x11_desktop_windows.h"
#include "support/on_path.h"
#include "support/pulse_daemon.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace brunq::awareness {
namespace {

using namespace std::chrono_literals;

using ::test::on_path;

// Runs the real microphone scan and one detection pass against a private sound server and display,
// then exercises the stream watch by itself. In the first test a recorder on the pipe source
// becomes a microphone user, and the scan hands it through calls_pass to a card update and the
// calls state. The servers must be up before anything connects to them, and the recorder must hold
// its stream before the pass starts, since a single pass is run.
TEST(CallDetectionProbe, ARecorderNamedZoomIsOfferedWithinOnePass) {
  test::PulseDaemon daemon;
  BRUNQ_REQUIRE_PULSE_DAEMON(daemon);
  test::XvfbServer xvfb;
  BRUNQ_REQUIRE_XVFB(xvfb);
  ASSERT_TRUE(daemon.add_pipe_source("desk", "Desk Mic", "s16le", 48000, 1));
  auto pacat = on_path("pacat");
  ASSERT_TRUE(pacat) << "pacat is not installed";
  test::TempDir dir;
  // A copy runs under the name zoom in both its process name and its resolved executable path; a
  // symbolic link would resolve back to pacat.
  const auto zoom = dir.path() / "zoom";
  std::filesystem::copy_file(*pacat, zoom);
  std::filesystem::permissions(zoom, std::filesystem::perms::owner_all);
  // exec replaces the shell, so the process that owns the stream is the copy itself and not a
  // child of sh.
  auto recorder = test::ChildProcess::spawn({"sh", "-c", "exec '" + zoom.string() + "' --record --raw -d desk >/dev/null"});
  ASSERT_TRUE(recorder);
  // The stream appears some time after the spawn. A count that can't be read is taken as 0 and
  // polled again until the 10 s are up.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (daemon.source_output_count().value_or(0) < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(daemon.source_output_count(), 1);

  AwarenessState state;
  CallsTaskState task;
  CallsDeps deps;
  auto sessions = std::make_shared<native::pulse::PulseMicrophoneSessions>();
  auto windows = std::make_shared<native::X11DesktopWindows>();
  // The lambda shares ownership of both probes, so they stay alive for as long as a copy of it
  // does, on the pool thread too.
  deps.scan = [sessions, windows] { return native::scan_microphone_users(*sessions, *windows); };
  deps.signed_in = []() -> boost::asio::awaitable<bool> { co_return true; };
  std::vector<CardUpdate> applied;
  deps.apply = [&](const CardUpdate& u) { applied.push_back(u); };

  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  deps.blocking = pool.get_executor();
  auto end = boost::asio::co_spawn(io, calls_pass(state, task, deps, static_cast<std::uint32_t>(::getpid())),
                                   boost::asio::use_future);
  // run() must come before end.get(): the coroutine advances on this thread, so waiting on the
  // future first would block for good.
  io.run();
  pool.join();
  EXPECT_EQ(end.get(), PassEnd::idle);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ShowCard>(applied[0]));
  if (const auto* show = std::get_if<ShowCard>(&applied[0])) {
    EXPECT_EQ(show->card, (PromptCard{OfferCard{"Zoom", 45}}));
  }
  auto calls = state.calls.lock();
  ASSERT_TRUE(calls);
  ASSERT_TRUE((*calls)->current_call);
  EXPECT_EQ((*calls)->current_call->key, "zoom");
  EXPECT_EQ((*calls)->offered_call_app, "zoom_app");
}

// The watch hears a recorder start and end, and hears of its own end when the sound server goes away.
TEST(CallDetectionProbe, TheWatchHearsRecordersComeAndGoAndTheServerLeave) {
  test::PulseDaemon daemon;
  BRUNQ_REQUIRE_PULSE_DAEMON(daemon);
  ASSERT_TRUE(daemon.add_pipe_source("desk", "Desk Mic", "s16le", 48000, 1));
  native::pulse::PulseMicrophoneSessions sessions;
  std::atomic<int> changes{0};
  ASSERT_TRUE(sessions.watch([&changes] { ++changes; }));
  EXPECT_TRUE(sessions.watch([] {}));  // one runs already
  // Waits for at least n, because one recorder may raise several changes.
  auto changes_reach = [&changes](int n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (changes.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return changes.load() >= n;
  };
  EXPECT_EQ(changes.load(), 0);

  auto recorder = test::ChildProcess::spawn({"sh", "-c", "exec pacat --record --raw -d desk >/dev/null"});
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(changes_reach(1));
  // Taken as a new baseline: if the start raised 2 changes, the end has to bring the count to 3.
  const int started = changes.load();
  ASSERT_TRUE(recorder->kill_and_wait(SIGTERM));
  ASSERT_TRUE(changes_reach(started + 1));

  const int before_leaving = changes.load();
  ASSERT_TRUE(daemon.kill_daemon(SIGKILL));
  ASSERT_TRUE(changes_reach(before_leaving + 1));
  // A watch still counted as running would answer true here, as the second call above did, so
  // false also shows that the first one is over.
  EXPECT_FALSE(sessions.watch([] {}));  // no server to watch
}

}  // namespace
}  // namespace brunq::awareness

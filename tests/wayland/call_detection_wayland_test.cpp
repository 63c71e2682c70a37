// Meeting detection on a Wayland desktop (headless sway with XWayland, a private PulseAudio daemon): a browser's
// Meet window is offered whether it is a native Wayland window, known only through the accessibility bus, or an
// XWayland one on the X11 window list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "awareness/call_detection_task.h"
#include "native/linux/linux_desktop_windows.h"
#include "native/linux/pulse_audio.h"
#include "native/linux/x11_desktop_windows.h"
#include "support/on_path.h"
#include "support/pulse_daemon.h"
#include "support/wayland_session.h"

namespace brunq::awareness {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMeetTitle = "Meet - abc-defg-hij";

using ::test::on_path;

// `program` copied to <dir>/<sub>/chromium: a process whose executable is named like a browser.
std::filesystem::path as_chromium(const std::filesystem::path& program, const std::filesystem::path& dir,
                                  const std::string& sub) {
  const auto target = dir / sub / "chromium";
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(target, std::filesystem::perms::owner_all);
  return target;
}

// One pass of call detection over these windows; the card it offered, if any.
std::optional<PromptCard> one_pass(std::shared_ptr<native::DesktopWindows> windows) {
  AwarenessState state;
  CallsTaskState task;
  CallsDeps deps;
  auto sessions = std::make_shared<native::pulse::PulseMicrophoneSessions>();
  deps.scan = [sessions, windows] { return native::scan_microphone_users(*sessions, *windows); };
  deps.signed_in = []() -> boost::asio::awaitable<bool> { co_return true; };
  std::optional<PromptCard> offered;
  deps.apply = [&](const CardUpdate& u) {
    if (const auto* show = std::get_if<ShowCard>(&u)) offered = show->card;
  };
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  deps.blocking = pool.get_executor();
  auto end = boost::asio::co_spawn(io, calls_pass(state, task, deps, static_cast<std::uint32_t>(::getpid())),
                                   boost::asio::use_future);
  io.run();
  pool.join();
  end.get();
  return offered;
}

class WaylandCallDetection : public ::testing::TestWithParam<const char*> {};

TEST_P(WaylandCallDetection, ABrowsersMeetWindowIsOfferedWithinFiveSeconds) {
  const std::string backend = GetParam();
  test::PulseDaemon daemon;
  BRUNQ_REQUIRE_PULSE_DAEMON(daemon);
  test::WaylandSession session;
  BRUNQ_REQUIRE_WAYLAND(session);
  ASSERT_TRUE(daemon.add_pipe_source("desk", "Desk Mic", "s16le", 48000, 1));
  auto pacat = on_path("pacat");
  ASSERT_TRUE(pacat) << "pacat is not installed";

  // The browser: one process records the microphone, another of the same executable shows the call.
  const auto recorder_exe = as_chromium(*pacat, session.dir(), "recorder");
  auto recorder = test::ChildProcess::spawn({"sh", "-c", "exec '" + recorder_exe.string() + "' --record --raw -d desk >/dev/null"});
  ASSERT_TRUE(recorder);
  const auto window_exe = as_chromium(BRUNQ_PAINTED_WINDOW, session.dir(), "window");
  auto window = session.open_painted_window(window_exe.string(), kMeetTitle, 0x3366cc, backend);
  ASSERT_TRUE(window) << session.log_text();
  const auto shown = std::chrono::steady_clock::now();
  for (auto until = shown + 10s; daemon.source_output_count().value_or(0) < 1 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(daemon.source_output_count(), 1);

  const PromptCard meet{OfferCard{"Google Meet", 45}};
  auto windows = std::make_shared<native::LinuxDesktopWindows>();
  std::optional<PromptCard> offered;
  while (!(offered = one_pass(windows)) && std::chrono::steady_clock::now() < shown + 5s)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(offered) << "nothing offered within 5 s of the " << backend << " window";
  EXPECT_EQ(*offered, meet);

  // The X11 window list alone sees the XWayland window only: a native one was what went unoffered before.
  const auto from_x11 = one_pass(std::make_shared<native::X11DesktopWindows>());
  if (backend == "x11") {
    EXPECT_EQ(from_x11, meet);
  } else {
    EXPECT_NE(from_x11, meet);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, WaylandCallDetection, ::testing::Values("wayland", "x11"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace brunq::awareness

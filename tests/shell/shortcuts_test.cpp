// The shortcut set's pure parts and its refresh on a desktop without key grabs (fake host, in process).
#include <gtest/gtest.h>

#include <mutex>

#include "app/backend.h"
#include "base/log.h"
#include "core/app_state.h"
#include "host/fake/fake_host.h"
#include "shell/log_targets.h"
#include "shell/shell_state.h"
#include "shell/shortcuts.h"
#include "store/preferences_cache.h"
#include "support/temp_dir.h"

namespace brunq::shell {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using store::PanelCorner;

// The cases fix the action numbers: 0 goes left, 1 right, 2 up and 3 down. A move toward an edge
// the panel is already at gives the same corner back, as with BL and 0, and not an empty result.
TEST(Shortcuts, EachArrowChangesOneBitOfTheCorner) {
  constexpr auto TL = PanelCorner::top_left, TR = PanelCorner::top_right, BL = PanelCorner::bottom_left,
                 BR = PanelCorner::bottom_right;
  struct Case {
    PanelCorner from;
    std::uint8_t action;
    PanelCorner to;
  };
  const Case cases[] = {
      {TR, 3, BR}, {BR, 0, BL}, {BL, 0, BL}, {BL, 2, TL}, {TL, 1, TR}, {TR, 1, TR},
      {TL, 3, BL}, {BR, 2, TR}, {BR, 1, BR}, {TL, 0, TL}, {TL, 2, TL}, {BR, 3, BR},
  };
  for (const auto& c : cases)
    EXPECT_EQ(moved_corner(c.from, c.action), c.to) << store::to_text(c.from) << " " << int(c.action);
  // Numbers above 3 are no arrows and give an empty result; 4 is the first of them and 255 the
  // largest a uint8_t holds.
  for (std::uint8_t other : {4, 5, 6, 7, 8, 9, 255}) EXPECT_EQ(moved_corner(TR, other), std::nullopt) << int(other);
}

// A desktop without key grabs (Wayland without XWayland).
class NoGrabsHost : public host::FakeHost {
 public:
  host::HostResult<void> register_shortcut(std::string_view) override {
    ++attempts;
    // The not_supported kind tells a desktop that can never grab keys apart from one refused key.
    return std::unexpected(host::HostError{"global shortcuts need an X11 display", host::HostErrorKind::not_supported});
  }
  std::atomic<int> attempts{0};
};

TEST(Shortcuts, WithoutKeyGrabsARefreshSaysSoOnce) {
  test::TempDir home;
  test::ScopedEnv data{"XDG_DATA_HOME", (home / "data").c_str()};
  test::ScopedEnv config{"XDG_CONFIG_HOME", (home / "config").c_str()};
  test::ScopedEnv credentials{"BRUNQ_TEST_CREDENTIALS", "memory"};
  test::ScopedEnv native{"BRUNQ_TEST_NATIVE", "fake"};  // never the computer's sound server
  store::reset_preferences_cache_for_tests();
  std::mutex mutex;
  std::vector<std::string> lines;
  base::log::init({.filter = "warn,brunq_desktop_lib=info"});
  base::log::set_console_for_tests([&](const base::log::Record& r) {
    // Log lines can come from the back end's worker threads, so the list is guarded.
    std::lock_guard g(mutex);
    if (r.target == shell::log_targets::shortcuts) lines.emplace_back(r.message);
  });
  {
    NoGrabsHost fake;
    app::Backend backend{fake, app::BackendOptions{.args = {"brunq"}, .workers = 2, .blocking_threads = 1}};
    // Pretends that a recording is running, since a refresh registers no keys while nothing
    // records.
    backend.state()->shell->actions.recording = [](core::Context&) -> asio::awaitable<RecordingSwitches> {
      co_return RecordingSwitches{.recording = true};
    };
    refresh_shortcuts(backend);
    auto end = std::chrono::steady_clock::now() + 5s;
    while (fake.attempts == 0 && std::chrono::steady_clock::now() < end) fake.run_one(10ms);
    fake.run_until_idle();
    // One attempt, although there are several shortcuts: the first not_supported answer ends the
    // refresh, which also keeps the log to a single line about it.
    EXPECT_EQ(fake.attempts, 1);
    // The keys are not there, but the shortcuts are on: their actions run from the command line.
    std::vector<std::string> sent;
    fake.on_emit = [&sent](const host::FakeHost::Emitted& e) { sent.push_back(e.event + " to " + e.target); };
    EXPECT_TRUE(run_shortcut_action(backend, "screenshot"));
    // Action names are compared with their case. The unknown name returns false, emits nothing and
    // causes the second log line checked below.
    EXPECT_FALSE(run_shortcut_action(backend, "Screenshot"));
    fake.run_until_idle();
    EXPECT_EQ(sent, std::vector<std::string>{"brunq://take-screenshot to panel"});
    backend.shutdown();
  }
  // The callback refers to locals of this test, so it is removed before they go. The back end was
  // destroyed at the end of the block above, which is why `lines` can now be read without the
  // lock.
  base::log::set_console_for_tests(nullptr);
  store::reset_preferences_cache_for_tests();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("shortcuts: this desktop has no global shortcuts")) << lines[0];
  EXPECT_EQ(lines[1], "shortcuts: no action named \"Screenshot\"");
}

}  // namespace
}  // namespace brunq::shell

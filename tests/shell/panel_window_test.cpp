// The live panel on the fake host: placement and fitting as pure functions, the panel's life, fitting and focus
// through the real back end, the order of its window requests, and the prompt window's hiding.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "app/backend.h"
#include "awareness/awareness_state.h"
#include "awareness/prompt_window.h"
#include "base/log.h"
#include "core/app_state.h"
#include "host/fake/fake_host.h"
#include "shell/panel_window.h"
#include "shell/shell_state.h"
#include "store/preferences_cache.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace brunq::shell {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using store::PanelCorner;

// 1920 x 1080 with a 40-pixel taskbar at the bottom, at `scale`, optionally shifted.
host::Monitor monitor(double scale = 1.0, int x = 0, int width = 1920, int height = 1080, int taskbar = 40) {
  host::Monitor m;
  m.position = {x, 0};
  m.size = {width, height};
  m.work_position = {x, 0};
  // The taskbar only shortens the work area: 1080 - 40 leaves 1040, so a bottom corner is measured
  // from y = 1040 and not from the screen's edge.
  m.work_size = {width, height - taskbar};
  m.scale_factor = scale;
  return m;
}

// The margin is 16 logical pixels times the scale, cut toward zero: 1.99 gives 31.84 and so 31.
// The NaN, infinite and huge rows matter because a bare cast of such a double to int is undefined
// behaviour in C++.
TEST(PanelPlacement, TheMarginTruncatesSaturatesAndTakesNaNAsZero) {
  struct Case {
    double scale;
    int margin;
  };
  const Case cases[] = {
      {1.0, 16},
      {1.25, 20},
      {1.5, 24},
      {1.75, 28},
      {1.99, 31},
      {-0.1, -1},  // toward zero
      {std::nan(""), 0},
      {1e12, std::numeric_limits<int>::max()},
      {-1e12, std::numeric_limits<int>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<int>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(panel_margin(c.scale), c.margin) << c.scale;
}

// Where a panel of `outer` size goes in `corner` at `scale`.
struct PlacementCase {
  PanelCorner corner;
  double scale;
  // Physical pixels: the 412 x 86 logical panel already multiplied by the scale and truncated, so
  // 86 at 1.25 is 107.5 and is written as 107.
  host::Size outer;
  host::Position at;
};

// A right corner is work right edge - width - margin, a bottom corner the same with heights. At
// scale 1 that is 1920 - 412 - 16 = 1492 and 1040 - 86 - 16 = 938; at 1.25 the margin is 20,
// giving 1920 - 515 - 20 = 1385 and 1040 - 107 - 20 = 913.
TEST(PanelPlacement, FourCornersAtFourScales) {
  const PlacementCase cases[] = {
      {PanelCorner::bottom_right, 1.0, {412, 86}, {1492, 938}},
      {PanelCorner::top_left, 1.0, {412, 86}, {16, 16}},
      {PanelCorner::top_right, 1.0, {412, 86}, {1492, 16}},
      {PanelCorner::bottom_left, 1.0, {412, 86}, {16, 938}},
      {PanelCorner::bottom_right, 1.25, {515, 107}, {1385, 913}},
      {PanelCorner::top_left, 1.25, {515, 107}, {20, 20}},
      {PanelCorner::top_right, 1.5, {618, 129}, {1278, 24}},
      {PanelCorner::bottom_left, 1.5, {618, 129}, {24, 887}},
      {PanelCorner::bottom_right, 1.75, {721, 150}, {1171, 862}},
      {PanelCorner::top_left, 1.75, {721, 150}, {28, 28}},
  };
  for (const auto& c : cases) {
    auto at = panel_position(c.corner, monitor(c.scale), c.outer);
    EXPECT_EQ(at, c.at) << store::to_text(c.corner) << " at " << c.scale << ": " << at.x << "," << at.y;
  }
}

// Placement adds the work area's own origin, which may be negative: the left edge is -1280 + 16 =
// -1264, and the right edge lies at x = 0, so the panel starts at 0 - 412 - 16 = -428.
TEST(PanelPlacement, AMonitorLeftOfThePrimaryHasNegativeCoordinates) {
  host::Monitor left = monitor(1.0, -1280, 1280, 1024, 0);
  EXPECT_EQ(panel_position(PanelCorner::top_left, left, {412, 86}), (host::Position{-1264, 16}));
  EXPECT_EQ(panel_position(PanelCorner::bottom_right, left, {412, 86}), (host::Position{-428, 922}));
}

// Unclamped, the corner would be 400 - 412 - 16 = -28 and 100 - 86 - 16 = -2. Both are raised to
// the work area's origin, so the panel's top left part stays visible and the overflow goes right
// and down.
TEST(PanelPlacement, AWindowLargerThanTheWorkAreaStartsAtItsTopLeft) {
  EXPECT_EQ(panel_position(PanelCorner::bottom_right, monitor(1.0, 0, 400, 100, 0), {412, 86}),
            (host::Position{0, 0}));
}

// 1920 x 1080 whose work area leaves out a 32-pixel bar at the top and a 100-pixel dock on the right.
host::Monitor docked_monitor(double scale = 1.0) {
  host::Monitor m = monitor(scale, 0, 1920, 1080, 0);
  // The right edge of the work area is then x = 1820 and its bottom edge y = 32 + 1048 = 1080, the
  // numbers the expected places below are worked from.
  m.work_position = {0, 32};
  m.work_size = {1820, 1048};
  return m;
}

// Both the origin and the size of the work area must count: top right is 1820 - 412 - 16 = 1392
// and 32 + 16 = 48. In the last row the margin is 200 * 16 = 3200, so x is clamped up to 0 and y
// down to 1080 - 86 = 994.
TEST(PanelPlacement, EveryCornerOfAWorkAreaSmallerThanTheScreenKeepsThePanelInside) {
  const PlacementCase cases[] = {
      {PanelCorner::top_right, 1.0, {412, 86}, {1392, 48}},
      {PanelCorner::bottom_right, 1.0, {412, 86}, {1392, 978}},
      {PanelCorner::top_left, 1.0, {412, 86}, {16, 48}},
      {PanelCorner::bottom_left, 2.0, {824, 172}, {32, 876}},
      // A margin wider than the work area: the panel stays inside it all the same.
      {PanelCorner::top_right, 200.0, {412, 86}, {0, 1048 + 32 - 86}},
  };
  for (const auto& c : cases) {
    const host::Monitor m = docked_monitor(c.scale);
    auto at = panel_position(c.corner, m, c.outer);
    EXPECT_EQ(at, c.at) << store::to_text(c.corner) << " at " << c.scale << ": " << at.x << "," << at.y;
    // The exact places above could be mistyped in the table; these two bounds state the rule
    // itself, that the panel never reaches under the dock or the top bar.
    EXPECT_LE(at.x + c.outer.width, m.work_position.x + m.work_size.width);
    EXPECT_GE(at.y, m.work_position.y);
  }
}

// Fitting first resizes from the anchored corner and then pulls the result into the work area. In
// the "taller" row the bottom edge is at 1000 + 86 = 1086, so a height of 600 gives y = 486, and
// the clamp lifts it to 1080 - 600 = 480.
TEST(PanelFit, AFittedPanelStaysInsideAWorkAreaSmallerThanTheScreen) {
  const host::Monitor m = docked_monitor();
  struct Case {
    const char* name;
    host::Position position;
    host::Size size;
    double width, height;
    host::Position new_position;
  } cases[] = {
      // Right-anchored while partly under the dock: the right edge comes back to the dock's edge.
      {"under the dock", {1700, 48}, {412, 86}, 412, 86, {1408, 48}},
      // Bottom-anchored with its bottom edge below the work area, growing: lifted to the work area's bottom.
      {"taller", {1392, 1000}, {412, 86}, 412, 600, {1392, 480}},
      // Above the work area (behind the top bar): moved below it.
      {"behind the bar", {1000, 0}, {412, 86}, 412, 86, {1000, 32}},
  };
  for (const auto& c : cases) {
    PanelFit fit = fit_panel_geometry(1.0, c.position, c.size, m, c.width, c.height);
    EXPECT_EQ(fit.position, c.new_position) << c.name << ": " << fit.position.x << "," << fit.position.y;
    EXPECT_LE(fit.position.x + fit.size.width, 1820) << c.name;
    EXPECT_GE(fit.position.y, 32) << c.name;
  }
}

// A monitor without bars: its work area is the whole screen.
host::Monitor monitor_at(int x, int y, int w, int h) {
  host::Monitor m;
  m.position = {x, y};
  m.size = {w, h};
  m.work_position = m.position;
  m.work_size = m.size;
  return m;
}

// The anchor is chosen by comparing the panel's centre with the monitor's. For "centre" it is 754
// + 206 = 960 and 497 + 43 = 540, exactly the middle, which counts as right and bottom. The
// requested size is limited to 120..412 by 86..600 in logical pixels before scaling, which is why
// 300 at scale 1.5 may become 450.
TEST(PanelFit, AnchorsAtTheNearestCornerAndClamps) {
  const host::Monitor screen = monitor_at(0, 0, 1920, 1080);
  struct Case {
    const char* name;
    double scale;
    host::Position position;
    host::Size size;
    // Empty stands for an unknown monitor. There is no centre to compare with then, so the top
    // right corner is the fixed choice: x = 100 + 412 - 200 = 312, and y stays at 900 even though
    // that is low on a usual screen.
    std::optional<host::Monitor> monitor;
    double width, height;
    host::Size new_size;
    host::Position new_position;
    // True when the top edge was the anchor, false when the bottom edge was. fit_panel_window
    // hands the same answer to its caller.
    bool keeps_top;
  } cases[] = {
      // Upper left quarter: top and left edges stay.
      {"upper left", 1, {100, 100}, {412, 86}, screen, 300, 200, {300, 200}, {100, 100}, true},
      // Upper right: the right edge stays (x + W - pw).
      {"upper right", 1, {1400, 100}, {412, 86}, screen, 300, 200, {300, 200}, {1512, 100}, true},
      // Lower left: the bottom edge stays (y + H - ph).
      {"lower left", 1, {100, 900}, {412, 86}, screen, 300, 200, {300, 200}, {100, 786}, false},
      {"lower right", 1, {1400, 900}, {412, 86}, screen, 300, 200, {300, 200}, {1512, 786}, false},
      // Centre exactly on the monitor's middle: right edge stays (>=), bottom edge stays (not <).
      {"centre", 1, {754, 497}, {412, 86}, screen, 300, 86, {300, 86}, {866, 497}, false},
      // Both clamps: 50 -> 120, 1000 -> 600.
      {"clamped", 1, {100, 100}, {412, 86}, screen, 50, 1000, {120, 600}, {100, 100}, true},
      {"clamped above", 1, {100, 100}, {412, 86}, screen, 5000, 10, {412, 86}, {100, 100}, true},
      // Scale 1.5: a right-anchored panel moves left by 450 - W.
      {"scale 1.5", 1.5, {2000, 100}, {618, 129}, monitor_at(0, 0, 2880, 1620), 300, 100, {450, 150},
       {2168, 100}, true},
      // Fractions are truncated after scaling.
      {"fraction", 1.5, {0, 0}, {200, 200}, monitor_at(0, 0, 2880, 1620), 121.5, 86.5, {182, 129}, {0, 0}, true},
      // No monitor: top right.
      {"no monitor", 1, {100, 900}, {412, 86}, std::nullopt, 200, 100, {200, 100}, {312, 900}, true},
      // A monitor to the left of the origin.
      {"left monitor", 1, {-500, 100}, {412, 86}, monitor_at(-1920, 0, 1920, 1080), 200, 100, {200, 100},
       {-288, 100}, true},
  };
  for (const auto& c : cases) {
    PanelFit fit = fit_panel_geometry(c.scale, c.position, c.size, c.monitor, c.width, c.height);
    EXPECT_EQ(fit.size, c.new_size) << c.name;
    EXPECT_EQ(fit.position, c.new_position) << c.name;
    EXPECT_EQ(fit.keeps_top, c.keeps_top) << c.name;
  }
}

TEST(PanelFit, PhysicalExtentsSaturate) {
  constexpr int max = std::numeric_limits<int>::max();
  // Leaving the monitor out selects the right anchor, so the subtraction -2147483000 + 100 -
  // 2147483647 is really reached, and no work area clamp can hide its result.
  PanelFit fit = fit_panel_geometry(1e12, {-2147483000, 0}, {100, 100}, std::nullopt, 412, 600);
  EXPECT_EQ(fit.size, (host::Size{max, max}));
  // x + W - pw below the 32-bit range saturates instead of wrapping.
  EXPECT_EQ(fit.position.x, std::numeric_limits<int>::min());
}

// Runs the real back end against the fake host, with the test's own thread as the main loop:
// queued window work happens only when a test calls run_one or run_until_idle. Tests compare the
// requests recorded by the fake with the state it dumps.
class PanelTest : public ::testing::Test {
 protected:
  // The members, and so the environment and the back end, already exist when this body runs. The
  // preferences cache is process-wide and must not carry over from an earlier test.
  PanelTest() {
    store::reset_preferences_cache_for_tests();
    base::log::init({.filter = "warn,brunq_desktop_lib=info"});
    fake.install(backend.handlers(), backend.invoke_handler());
    fake.run_until_idle();  // setup
    // Setup may leave window requests behind; dropping them lets a test compare the whole list
    // with exactly what it caused itself.
    fake.clear_window_requests();
  }
  // The back end stops while the fake host and the temporary directories still exist. The cache is
  // cleared after that, so the next test does not see this one's preferences.
  ~PanelTest() override {
    backend.shutdown();
    store::reset_preferences_cache_for_tests();
  }

  // Replaces the whole screen, so any failure flag set before goes back to its default. `primary`
  // is an index into `monitors`, and an empty one means no primary monitor.
  void use_screen(std::vector<host::Monitor> monitors, std::optional<std::size_t> primary = 0) {
    host::FakeScreen s;
    s.monitors = std::move(monitors);
    s.primary = primary;
    fake.set_screen(std::move(s));
  }
  // Null means that no panel window exists, which is different from a hidden one, whose "visible"
  // is false. Indexing the null value yields null again, so a missing panel fails an expectation
  // instead of throwing.
  json panel() { return fake.dump("windows").value("panel", json(nullptr)); }
  host::HostResult<void> show() { return show_panel_window(backend); }
  // For tests where the order of requests matters but their arguments do not.
  std::vector<std::string> request_names() {
    std::vector<std::string> out;
    for (const auto& r : fake.window_requests()) out.push_back(r["request"].get<std::string>());
    return out;
  }
  void set_corner(PanelCorner corner) {
    store::change_preferences([&](store::SavedPreferences& s) { s.settings.panel_corner = corner; });
  }
  ShellState& shell() { return *backend.state()->shell; }
  // Edits a copy of the current screen and keeps its other fields, unlike use_screen. The
  // parameter is a plain function pointer, so the lambdas passed here cannot capture anything.
  void change_screen(void (*change)(host::FakeScreen&)) {
    host::FakeScreen s = fake.screen();
    change(s);
    fake.set_screen(std::move(s));
  }

  // Declaration order matters from here on: members are built top to bottom and destroyed in
  // reverse. The directory must exist before the variables that point into it, and the variables
  // must be set before the back end starts and stay set until it is gone.
  test::TempDir home;
  test::ScopedEnv data{"XDG_DATA_HOME", (home / "data").c_str()};
  test::ScopedEnv config{"XDG_CONFIG_HOME", (home / "config").c_str()};
  test::ScopedEnv runtime{"XDG_RUNTIME_DIR", (home / "run").c_str()};
  test::ScopedEnv credentials{"BRUNQ_TEST_CREDENTIALS", "memory"};
  test::ScopedEnv native{"BRUNQ_TEST_NATIVE", "fake"};  // never the computer's sound server
  // Declared before the back end, which is constructed with a reference to it and so must be
  // destroyed first.
  host::FakeHost fake;
  app::Backend backend{fake, app::BackendOptions{.args = {"brunq"}, .workers = 2, .blocking_threads = 1}};
};

// The panel is created invisible and moved before it is shown, so it never appears at a wrong
// place. It is also created unfocusable, so showing it takes no focus from the window in use.
TEST_F(PanelTest, ANewPanelIsBuiltHiddenProtectedPlacedThenShown) {
  test::LogCapture logs;
  use_screen({monitor()});
  set_corner(PanelCorner::bottom_right);
  ASSERT_TRUE(show());
  // The complete list is compared, so an extra, missing or reordered request fails the test as
  // well as a wrong argument.
  json expected = json::array({
      {{"window", "panel"}, {"request", "create"}, {"visible", false}, {"focusable", false}, {"always_on_top", true}},
      {{"window", "panel"}, {"request", "set_capture_protection"}, {"on", false}},
      {{"window", "panel"}, {"request", "set_position"}, {"x", 1492}, {"y", 938}},
      {{"window", "panel"}, {"request", "show"}},
  });
  EXPECT_EQ(fake.window_requests(), expected) << fake.window_requests().dump();
  EXPECT_EQ(panel()["url"], "brunq-ui://localhost/panel.html");
  EXPECT_EQ(panel()["visible"], true);
  EXPECT_EQ(panel()["focused"], false);
  EXPECT_EQ(panel()["decorations"], false);
  // The desktop cannot protect windows: the preferences file of this first start asks for no protection, and
  // nothing is said of it.
  EXPECT_EQ(panel()["capture_protected"], false);
  EXPECT_FALSE(store::current_preferences().panel_hidden_from_share);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("capture protection"), std::string::npos) << line;
}

TEST_F(PanelTest, AStoredProtectionTheDesktopCannotGiveLeavesThePanelUnprotected) {
  test::LogCapture logs;
  use_screen({monitor()});
  store::change_preferences([](store::SavedPreferences& p) { p.settings.panel_hidden_from_share = true; });
  ASSERT_TRUE(show());
  // Shown anyway, unprotected, and the preference stays.
  EXPECT_EQ(panel()["visible"], true);
  // Null and not false: protection was asked for and could not be given, while in the test above
  // it was asked to be off and the dump says false.
  EXPECT_TRUE(panel()["capture_protected"].is_null());
  EXPECT_TRUE(store::current_preferences().panel_hidden_from_share);
  // The setting asked for what the desktop cannot give: said once.
  const auto lines = logs.lines();
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) {
              return l.find("panel: capture protection is not supported on this system") != std::string::npos;
            }), 1) << testing::PrintToString(lines);
}

// The preference is written explicitly so the result does not hang on a default. The opposite
// value is covered by WhereProtectionExistsAChangeTurnsItOnAndOff.
TEST_F(PanelTest, WhereProtectionExistsThePreferenceDecidesIt) {
  host::FakeScreen s = fake.screen();
  s.capture_protection = true;
  fake.set_screen(s);
  store::change_preferences([](store::SavedPreferences& p) { p.settings.panel_hidden_from_share = false; });
  ASSERT_TRUE(show());
  EXPECT_EQ(panel()["capture_protected"], false);
}

// The same arithmetic as in the pure tests, but the outer size now comes from the created window:
// at 1.75 it is 721 x 150, so bottom left is x = 28 and y = 1040 - 150 - 28 = 862.
TEST_F(PanelTest, EachScaleGivesItsPhysicalPlace) {
  struct Case {
    double scale;
    PanelCorner corner;
    int x, y;
  };
  const Case cases[] = {
      {1.0, PanelCorner::top_left, 16, 16},
      {1.25, PanelCorner::bottom_right, 1385, 913},
      {1.5, PanelCorner::top_right, 1278, 24},
      {1.75, PanelCorner::bottom_left, 28, 862},
  };
  for (const auto& c : cases) {
    use_screen({monitor(c.scale)});
    set_corner(c.corner);
    ASSERT_TRUE(show());
    EXPECT_EQ(panel()["x"], c.x) << c.scale;
    EXPECT_EQ(panel()["y"], c.y) << c.scale;
    // Hiding only queues the destruction. Without running the loop the next round would find the
    // old window, and show() would not place it for the new scale and corner.
    hide_panel_window(backend);
    fake.run_until_idle();
    ASSERT_TRUE(panel().is_null());
  }
}

TEST_F(PanelTest, ThePanelGoesToTheMonitorItIsOnElseThePrimaryElseNowhere) {
  // A monitor left of the primary one, nearest to where the window stands.
  host::FakeScreen s;
  s.monitors = {monitor(), monitor(1.0, -1280, 1280, 1024, 0)};
  s.primary = 0;
  fake.set_screen(s);
  host::WindowOptions o = panel_window_options();
  auto w = fake.create_window(o).value();
  // x = -900 lies between -1280 and 0, so the window's current monitor is the left one although
  // the primary is the other.
  ASSERT_TRUE(w->set_position({-900, 300}));
  ASSERT_TRUE(place_panel(*w, PanelCorner::top_left));
  EXPECT_EQ(w->outer_position().value(), (host::Position{-1264, 16}));

  // No monitor for the window: the primary one.
  s.no_current_monitor = true;
  fake.set_screen(s);
  ASSERT_TRUE(place_panel(*w, PanelCorner::top_left));
  EXPECT_EQ(w->outer_position().value(), (host::Position{16, 16}));

  // Neither: success, and no move.
  s.primary.reset();
  fake.set_screen(s);
  // Clearing first makes the empty list below proof that no move was requested, which the
  // unchanged position alone would not show.
  fake.clear_window_requests();
  ASSERT_TRUE(place_panel(*w, PanelCorner::bottom_right));
  EXPECT_EQ(w->outer_position().value(), (host::Position{16, 16}));
  EXPECT_TRUE(fake.window_requests().empty());
}

// Having no monitor is not a failure: the set_position step is left out and the panel is still
// shown.
TEST_F(PanelTest, WithNoMonitorAtAllThePanelIsShownWhereItWasBuilt) {
  use_screen({}, std::nullopt);
  ASSERT_TRUE(show());
  EXPECT_EQ(request_names(), (std::vector<std::string>{"create", "set_capture_protection", "show"}));
  EXPECT_EQ(panel()["visible"], true);
}

// A failed placement stops before the show, so the window exists but stays hidden. The next call
// finds that window and takes the path for an existing panel, which does not place it again.
TEST_F(PanelTest, AFailingPlacementLeavesThePanelHiddenAndTheNextCallOnlyShowsIt) {
  struct Case {
    const char* name;
    void (*fail)(host::FakeScreen&);
  };
  // Each step of the placement fails once. The "primary" row also removes the current monitor,
  // because the primary one is asked for only as the fallback.
  const Case cases[] = {
      {"monitor", [](host::FakeScreen& s) { s.current_monitor_fails = true; }},
      {"primary", [](host::FakeScreen& s) { s.no_current_monitor = s.primary_monitor_fails = true; }},
      {"size", [](host::FakeScreen& s) { s.outer_size_fails = true; }},
      {"move", [](host::FakeScreen& s) { s.set_position_fails = true; }},
  };
  for (const auto& c : cases) {
    use_screen({monitor()});
    host::FakeScreen s = fake.screen();
    c.fail(s);
    fake.set_screen(s);
    EXPECT_FALSE(show()) << c.name;
    ASSERT_FALSE(panel().is_null()) << c.name;
    EXPECT_EQ(panel()["visible"], false) << c.name;

    // A new screen clears the failure flag. The lone "show" expected below proves that the retry
    // neither creates nor moves a window.
    use_screen({monitor()});
    fake.clear_window_requests();
    EXPECT_TRUE(show()) << c.name;
    EXPECT_EQ(request_names(), std::vector<std::string>{"show"}) << c.name;
    EXPECT_EQ(panel()["visible"], true) << c.name;
    hide_panel_window(backend);
    fake.run_until_idle();
  }
}

TEST_F(PanelTest, ADraggedPanelIsOnlyShown) {
  use_screen({monitor()});
  ASSERT_TRUE(show());  // top_right by default
  // {16, 938} is the bottom left place of a 412 x 86 panel at scale 1: x = 16 and y = 1040 - 86 -
  // 16.
  host::WindowEvent moved{host::WindowEventKind::moved, {16, 938}, {}};
  // The flag marks a move made by the user, as opposed to one the program requested; this move is
  // the one that ends up in the stored corner.
  moved.by_user = true;  // the user dragged it there
  ASSERT_TRUE(fake.window_event("panel", moved));
  fake.run_until_idle();
  EXPECT_EQ(store::current_preferences().panel_corner, PanelCorner::bottom_left);
  // Hides the window directly. hide_panel_window would destroy it, and the next show() would then
  // build and place a new one instead of keeping the dragged position.
  ASSERT_TRUE(fake.window("panel")->hide());
  fake.clear_window_requests();
  ASSERT_TRUE(show());
  EXPECT_EQ(request_names(), std::vector<std::string>{"show"});
  EXPECT_EQ(panel()["x"], 16);
  EXPECT_EQ(panel()["y"], 938);
}

TEST_F(PanelTest, ACornerChangeMovesThePanelUnlessItAlreadyLiesThere) {
  use_screen({monitor()});
  ASSERT_TRUE(show());  // top_right
  store::Preferences before = store::current_preferences();
  // Put there by hand, without telling the preferences.
  ASSERT_TRUE(fake.window("panel")->set_position({30, 900}));
  fake.clear_window_requests();

  store::Preferences after = before;
  after.panel_corner = PanelCorner::bottom_left;
  apply_panel_preferences(backend, before, after);
  EXPECT_TRUE(fake.window_requests().empty()) << fake.window_requests().dump();

  after.panel_corner = PanelCorner::bottom_right;
  apply_panel_preferences(backend, before, after);
  EXPECT_EQ(fake.window_requests(),
            json::array({{{"window", "panel"}, {"request", "set_position"}, {"x", 1492}, {"y", 938}}}));

  // Only fields that differ act: the same corner on both sides moves nothing.
  fake.clear_window_requests();
  // Far from the bottom right on purpose: if the function compared the window with the preference
  // instead of `before` with `after`, it would move the panel here.
  ASSERT_TRUE(fake.window("panel")->set_position({30, 30}));
  apply_panel_preferences(backend, after, after);
  EXPECT_EQ(request_names(), std::vector<std::string>{"set_position"});  // the hand move only
}

// The stored preferences are never changed in this test, so the requested value can only come from
// `after`. Without a window the change has nothing to act on, and the call makes no request.
TEST_F(PanelTest, AProtectionChangeIsRequestedAgainOnlyWithAPanel) {
  store::Preferences before = store::current_preferences();
  store::Preferences after = before;
  after.panel_hidden_from_share = !before.panel_hidden_from_share;
  apply_panel_preferences(backend, before, after);
  EXPECT_TRUE(fake.window_requests().empty());
  ASSERT_TRUE(show());
  fake.clear_window_requests();
  apply_panel_preferences(backend, before, after);
  EXPECT_EQ(fake.window_requests(),
            json::array({{{"window", "panel"}, {"request", "set_capture_protection"}, {"on", after.panel_hidden_from_share}}}));
}

TEST_F(PanelTest, AShortcutsChangeRefreshesThemEvenWithoutAPanel) {
  // A stray registration that a refresh drops, since nothing records.
  ASSERT_TRUE(fake.register_shortcut("Control+Alt+Shift+KeyZ"));
  store::Preferences before = store::current_preferences();
  store::Preferences after = before;
  after.panel_corner = PanelCorner::bottom_left;
  // The corner differs but the shortcut switch does not, so the stray key must survive. This is
  // the control for the second call, where the switch differs.
  apply_panel_preferences(backend, before, after);
  fake.run_until_idle();
  EXPECT_EQ(fake.registered_shortcuts(), (std::vector<std::string>{"Control+Alt+Shift+KeyZ"}));
  after.panel_shortcuts = !before.panel_shortcuts;
  apply_panel_preferences(backend, before, after);
  // The refresh finishes asynchronously, so the loop is pumped until the key is gone. The five
  // second limit turns a refresh that never comes into a failed expectation instead of a hang.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (!fake.registered_shortcuts().empty() && std::chrono::steady_clock::now() < end) fake.run_one(10ms);
  EXPECT_TRUE(fake.registered_shortcuts().empty());
  EXPECT_TRUE(panel().is_null());
}

TEST_F(PanelTest, HidingDestroysThePanelLaterAndResetsFocusability) {
  // Set by hand to show that hiding resets the flag even when there is no window to destroy.
  shell().panel_focusable.store(true);
  hide_panel_window(backend);  // no panel
  EXPECT_FALSE(shell().panel_focusable.load());
  fake.run_until_idle();

  ASSERT_TRUE(show());
  shell().panel_focusable.store(true);
  hide_panel_window(backend);
  // The flag is reset before the call returns, while the window itself lives until the loop runs.
  // A focus request made after the hide thus starts from false.
  EXPECT_FALSE(shell().panel_focusable.load());
  EXPECT_FALSE(panel().is_null());  // queued, even on the main thread
  fake.run_until_idle();
  EXPECT_TRUE(panel().is_null());

  // The next show builds a fresh one in the preferred corner.
  fake.clear_window_requests();
  ASSERT_TRUE(show());
  EXPECT_EQ(request_names(), (std::vector<std::string>{"create", "set_capture_protection", "set_position", "show"}));
}

TEST_F(PanelTest, HidingThePromptClearsTheCardFirst) {
  auto& aw = *backend.state()->awareness;
  awareness::show_prompt_card(fake, aw, awareness::OfferCard{"Zoom", 45});
  fake.run_until_idle();
  ASSERT_EQ(fake.dump("windows")["prompt"]["visible"], true);
  // From a task's thread the hide is posted; the card is already gone when the call returns.
  std::thread([&] { hide_prompt_window(backend); }).join();
  // The loop has not run yet, so an empty card beside a window that is still visible shows the
  // order: the card is cleared in the caller's thread, the window is hidden later.
  EXPECT_EQ(awareness::current_prompt_card_json(aw), nullptr);
  EXPECT_EQ(fake.dump("windows")["prompt"]["visible"], true);
  fake.run_until_idle();
  ASSERT_FALSE(fake.dump("windows")["prompt"].is_null());  // hidden, not destroyed
  EXPECT_EQ(fake.dump("windows")["prompt"]["visible"], false);
}

TEST_F(PanelTest, ATaskShowsThePanelThroughTheMainLoop) {
  // The coroutine runs on a worker while its window calls need the main loop, which is this
  // thread. Waiting on the future without pumping would leave both sides waiting for each other.
  auto done = asio::co_spawn(backend.runtime().executor(), show_panel_window_async(backend), asio::use_future);
  while (done.wait_for(0ms) != std::future_status::ready) fake.run_one(10ms);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(panel()["visible"], true);
}

TEST_F(PanelTest, TheTrayShowsThePanel) {
  // The event only starts the work, so the test pumps the loop until a panel exists or the time is
  // up.
  fake.handlers().menu_event("panel");
  auto end = std::chrono::steady_clock::now() + 5s;
  while (panel().is_null() && std::chrono::steady_clock::now() < end) fake.run_one(10ms);
  EXPECT_EQ(panel()["visible"], true);
}

// At scale 1.5 the panel is 618 x 129, and at {1200, 900} its centre is right of and below the
// middle. A fit to 300 x 100 becomes 450 x 150 physical, so the position is 1200 + 618 - 450 =
// 1368 and 900 + 129 - 150 = 879.
TEST_F(PanelTest, FitSetsTheSizeThenThePositionFromTheAnchorCorner) {
  use_screen({monitor(1.5)});
  ASSERT_TRUE(show());
  // Into the lower right quarter by hand: the right and bottom edges stay.
  ASSERT_TRUE(fake.window("panel")->set_position({1200, 900}));
  fake.clear_window_requests();
  auto r = fit_panel_window(fake, 300, 100);
  ASSERT_TRUE(r) << r.error().message;
  // False says that the bottom edge was kept; the later call without a monitor keeps the top edge
  // and answers true.
  EXPECT_FALSE(*r);
  EXPECT_EQ(fake.window_requests(),
            json::array({{{"window", "panel"}, {"request", "set_size"}, {"width", 450}, {"height", 150}},
                         {{"window", "panel"}, {"request", "set_position"}, {"x", 1200 + 618 - 450},
                          {"y", 900 + 129 - 150}}}))
      << fake.window_requests().dump();

  // With no monitor known the top right corner is kept (and the fake's scale is 1 then).
  change_screen([](host::FakeScreen& s) { s.no_current_monitor = true; });
  r = fit_panel_window(fake, 412, 86);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(panel()["x"], 1368 + 450 - 412);
  EXPECT_EQ(panel()["y"], 879);
  EXPECT_EQ(panel()["width"], 412);
}

// The reads go scale, position, size, monitor, and all of them come before the first change. A
// failure therefore leaves the panel's size and place as they were.
TEST_F(PanelTest, FitAnswersTheFirstFailingReadAndChangesNothing) {
  ASSERT_TRUE(show());
  struct Case {
    void (*fail)(host::FakeScreen&);
    const char* answer;
  };
  const Case cases[] = {
      {[](host::FakeScreen& s) { s.scale_factor_fails = true; }, "the scale query failed"},
      {[](host::FakeScreen& s) { s.outer_position_fails = true; }, "the position query failed"},
      {[](host::FakeScreen& s) { s.outer_size_fails = true; }, "the size query failed"},
      {[](host::FakeScreen& s) { s.current_monitor_fails = true; }, "the monitor query failed"},
      // Two failing reads: the earlier one is the answer.
      {[](host::FakeScreen& s) { s.outer_size_fails = s.outer_position_fails = true; }, "the position query failed"},
  };
  const host::FakeScreen good = fake.screen();
  fake.clear_window_requests();
  for (const auto& c : cases) {
    change_screen(c.fail);
    auto r = fit_panel_window(fake, 300, 100);
    ASSERT_FALSE(r) << c.answer;
    EXPECT_EQ(r.error().message, c.answer);
    // Restores the working screen, or the failures would add up and every later row would answer
    // with the first one.
    fake.set_screen(good);
  }
  EXPECT_TRUE(fake.window_requests().empty()) << fake.window_requests().dump();
}

// The move is computed for the new size, so it must not be requested when the resize fails. The
// fake does not record the refused set_size either, hence the empty list.
TEST_F(PanelTest, FitStopsWhenTheSizeIsRefused) {
  ASSERT_TRUE(show());
  fake.clear_window_requests();
  change_screen([](host::FakeScreen& s) { s.set_size_fails = true; });
  auto r = fit_panel_window(fake, 300, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the window could not be resized");
  EXPECT_TRUE(fake.window_requests().empty()) << fake.window_requests().dump();
}

// A missing panel is a success, and the answer is the same as for a kept top edge.
TEST_F(PanelTest, FitWithoutAPanelAnswersTrue) {
  auto r = fit_panel_window(fake, 300, 100);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_TRUE(fake.window_requests().empty());
}

// The panel_focusable flag remembers the last request, so repeating it does nothing. Turning focus
// on makes the window focusable and then focuses it; turning it off makes only the one
// set_focusable request.
TEST_F(PanelTest, FocusActsOnlyOnAChange) {
  ASSERT_TRUE(show());
  fake.clear_window_requests();
  ASSERT_TRUE(focus_panel_window(backend, true));
  ASSERT_TRUE(focus_panel_window(backend, true));
  EXPECT_EQ(fake.window_requests(), json::array({{{"window", "panel"}, {"request", "set_focusable"}, {"on", true}},
                                                 {{"window", "panel"}, {"request", "set_focus"}}}));
  EXPECT_EQ(panel()["focused"], true);
  EXPECT_TRUE(shell().panel_focusable.load());
  ASSERT_TRUE(focus_panel_window(backend, false));
  EXPECT_EQ(request_names(), (std::vector<std::string>{"set_focusable", "set_focus", "set_focusable"}));
  EXPECT_EQ(panel()["focusable"], false);
  EXPECT_FALSE(shell().panel_focusable.load());
}

// The call succeeds without doing anything. If it stored true here, the same request after the
// next show would look like no change and the panel would never get the focus.
TEST_F(PanelTest, AHiddenPanelKeepsTheFlag) {
  ASSERT_TRUE(show());
  ASSERT_TRUE(fake.window("panel")->hide());
  fake.clear_window_requests();
  ASSERT_TRUE(focus_panel_window(backend, true));
  EXPECT_FALSE(shell().panel_focusable.load());
  EXPECT_TRUE(fake.window_requests().empty());
  // Shown again, the same request acts.
  ASSERT_TRUE(show());
  fake.clear_window_requests();
  ASSERT_TRUE(focus_panel_window(backend, true));
  EXPECT_TRUE(shell().panel_focusable.load());
  EXPECT_EQ(request_names(), (std::vector<std::string>{"set_focusable", "set_focus"}));
}

// When a window call fails the flag already holds the requested value and is not rolled back, so
// repeating the same request would count as no change.
TEST_F(PanelTest, FocusFailuresKeepTheNewFlag) {
  ASSERT_TRUE(show());
  change_screen([](host::FakeScreen& s) { s.set_focusable_fails = true; });
  auto r = focus_panel_window(backend, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the focusability could not be changed");
  EXPECT_TRUE(shell().panel_focusable.load());

  change_screen([](host::FakeScreen& s) { s.set_focusable_fails = false; });
  // Brings the flag back to false, so that the next request for true is a change again and gets as
  // far as set_focus.
  ASSERT_TRUE(focus_panel_window(backend, false));
  change_screen([](host::FakeScreen& s) { s.set_focus_fails = true; });
  r = focus_panel_window(backend, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the window could not be focused");
  EXPECT_TRUE(shell().panel_focusable.load());

  change_screen([](host::FakeScreen& s) { s.is_visible_fails = true; });
  // Here the flag is true and false is requested, yet it stays true: a failed visibility query
  // ends the call before the flag takes the new value, unlike the two failures above.
  r = focus_panel_window(backend, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the visibility query failed");
  EXPECT_TRUE(shell().panel_focusable.load());

  // No panel: nothing, the flag untouched.
  hide_panel_window(backend);
  fake.run_until_idle();
  EXPECT_FALSE(shell().panel_focusable.load());
  EXPECT_TRUE(focus_panel_window(backend, true));
  EXPECT_FALSE(shell().panel_focusable.load());
}

// Window and flag must start out equal. A flag left at true after the hide would make the focus
// request on the new, unfocusable window look like a repeat.
TEST_F(PanelTest, AFreshPanelAfterAHideStartsUnfocusable) {
  ASSERT_TRUE(show());
  ASSERT_TRUE(focus_panel_window(backend, true));
  EXPECT_EQ(panel()["focusable"], true);
  hide_panel_window(backend);
  fake.run_until_idle();
  ASSERT_TRUE(show());
  EXPECT_EQ(panel()["focusable"], false);
  // The flag was cleared with it, so focus acts again.
  fake.clear_window_requests();
  ASSERT_TRUE(focus_panel_window(backend, true));
  EXPECT_EQ(request_names(), (std::vector<std::string>{"set_focusable", "set_focus"}));
}

TEST_F(PanelTest, WhereProtectionExistsAChangeTurnsItOnAndOff) {
  change_screen([](host::FakeScreen& s) { s.capture_protection = true; });
  store::change_preferences([](store::SavedPreferences& p) { p.settings.panel_hidden_from_share = true; });
  ASSERT_TRUE(show());
  EXPECT_EQ(panel()["capture_protected"], true);
  store::Preferences before = store::current_preferences();
  store::Preferences after = before;
  after.panel_hidden_from_share = false;
  // Protection is changed on the existing window, without a hide and a new show.
  apply_panel_preferences(backend, before, after);
  EXPECT_EQ(panel()["capture_protected"], false);
}

}  // namespace
}  // namespace brunq::shell

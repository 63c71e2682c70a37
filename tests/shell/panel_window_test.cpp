// The live panel's window on the fake host: fitting from the anchor corner, focus, showing and closing.
#include <gtest/gtest.h>

#include <limits>

#include "host/fake/fake_host.h"
#include "shell/panel_window.h"

namespace brunq::shell {
namespace {

using host::Monitor;
using host::Position;
using host::Size;

Monitor monitor_at(int x, int y, int w, int h) {
  Monitor m;
  m.position = {x, y};
  m.size = {w, h};
  return m;
}

TEST(PanelFit, AnchorsAtTheNearestCornerAndClamps) {
  const Monitor screen = monitor_at(0, 0, 1920, 1080);
  struct Case {
    const char* name;
    double scale;
    Position position;
    Size size;
    std::optional<Monitor> monitor;
    double width, height;
    Size new_size;
    Position new_position;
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
  PanelFit fit = fit_panel_geometry(1e12, {-2147483000, 0}, {100, 100}, std::nullopt, 412, 600);
  EXPECT_EQ(fit.size, (Size{max, max}));
  // x + W - pw below the 32-bit range saturates instead of wrapping.
  EXPECT_EQ(fit.position.x, std::numeric_limits<int>::min());
}

class PanelWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { panel_focusable().store(false); }
  host::FakeWindow& panel() {
    auto w = host.window(kPanelLabel);
    EXPECT_TRUE(w);
    return static_cast<host::FakeWindow&>(*w);
  }
  void make_panel() {
    ASSERT_TRUE(show_panel_window(host, store::Preferences{}));
  }
  host::FakeHost host;
};

TEST_F(PanelWindowTest, FitSetsTheSizeThenThePosition) {
  make_panel();
  ASSERT_TRUE(panel().set_position({1400, 900}));
  panel().script_scale_factor(1.5);
  auto r = fit_panel_window(host, 300, 100);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(*r);
  EXPECT_EQ(panel().requests(), (std::vector<std::string>{"set_position", "set_size", "set_position"}));
  EXPECT_EQ(*panel().outer_size(), (Size{450, 150}));
  EXPECT_EQ(*panel().outer_position(), (Position{1400 + 412 - 450, 900 + 86 - 150}));
}

TEST_F(PanelWindowTest, FitAnswersTheFirstFailingReadAndChangesNothing) {
  make_panel();
  for (const char* read : {"scale_factor", "outer_position", "outer_size", "current_monitor"}) {
    panel().script_failure(read);
    auto r = fit_panel_window(host, 300, 100);
    ASSERT_FALSE(r) << read;
    EXPECT_EQ(r.error().message, std::string(read) + " failed");
    panel().script_failure(read, false);
  }
  // Two failing reads: the earlier one is the answer.
  panel().script_failure("outer_size");
  panel().script_failure("outer_position");
  EXPECT_EQ(fit_panel_window(host, 300, 100).error().message, "outer_position failed");
  EXPECT_TRUE(panel().requests().empty());
}

TEST_F(PanelWindowTest, FitStopsWhenTheSizeIsRefused) {
  make_panel();
  panel().script_failure("set_size");
  auto r = fit_panel_window(host, 300, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "set_size failed");
  EXPECT_EQ(panel().requests(), (std::vector<std::string>{"set_size"}));
}

TEST_F(PanelWindowTest, FitWithoutAPanelAnswersTrue) {
  auto r = fit_panel_window(host, 300, 100);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST_F(PanelWindowTest, FocusActsOnlyOnAChange) {
  make_panel();
  ASSERT_TRUE(focus_panel_window(host, true));
  ASSERT_TRUE(focus_panel_window(host, true));
  EXPECT_EQ(panel().requests(), (std::vector<std::string>{"set_focusable", "set_focus"}));
  EXPECT_TRUE(panel().describe()["focused"]);
  ASSERT_TRUE(focus_panel_window(host, false));
  EXPECT_EQ(panel().requests(), (std::vector<std::string>{"set_focusable", "set_focus", "set_focusable"}));
  EXPECT_FALSE(panel().describe()["focusable"]);
  EXPECT_FALSE(panel_focusable());
}

TEST_F(PanelWindowTest, AHiddenPanelKeepsTheFlag) {
  make_panel();
  ASSERT_TRUE(panel().hide());
  ASSERT_TRUE(focus_panel_window(host, true));
  EXPECT_FALSE(panel_focusable());
  EXPECT_TRUE(panel().requests().empty());
  // Shown again, the same request acts.
  ASSERT_TRUE(panel().show());
  ASSERT_TRUE(focus_panel_window(host, true));
  EXPECT_TRUE(panel_focusable());
  EXPECT_EQ(panel().requests(), (std::vector<std::string>{"set_focusable", "set_focus"}));
}

TEST_F(PanelWindowTest, FocusFailuresKeepTheNewFlag) {
  make_panel();
  panel().script_failure("set_focusable");
  auto r = focus_panel_window(host, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "set_focusable failed");
  EXPECT_TRUE(panel_focusable());
  panel().script_failure("is_visible");
  EXPECT_EQ(focus_panel_window(host, false).error().message, "is_visible failed");
  EXPECT_TRUE(panel_focusable());
  // No panel: nothing, the flag untouched.
  hide_panel_window(host);
  EXPECT_FALSE(panel_focusable());
  EXPECT_TRUE(focus_panel_window(host, true));
  EXPECT_FALSE(panel_focusable());
}

TEST_F(PanelWindowTest, ShowCreatesOnceAndHideClearsTheFlag) {
  make_panel();
  auto described = panel().describe();
  EXPECT_EQ(described["url"], "brunq-ui://localhost/panel.html");
  EXPECT_EQ(described["visible"], true);
  EXPECT_EQ(described["focusable"], false);
  EXPECT_EQ(described["capture_protected"], false);  // this desktop cannot
  ASSERT_TRUE(focus_panel_window(host, true));
  hide_panel_window(host);
  EXPECT_FALSE(host.window(kPanelLabel));
  EXPECT_FALSE(panel_focusable());
  hide_panel_window(host);  // nothing to close

  host.set_capture_protection_supported(true);
  make_panel();
  EXPECT_EQ(panel().describe()["capture_protected"], true);
  store::Preferences shown, not_hidden;
  not_hidden.panel_hidden_from_share = false;
  apply_panel_capture_protection(host, shown, not_hidden);
  EXPECT_EQ(panel().describe()["capture_protected"], false);
}

}  // namespace
}  // namespace brunq::shell

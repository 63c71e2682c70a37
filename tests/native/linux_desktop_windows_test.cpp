// The merged window list: X11 windows first, then the accessibility bus's frames that are not the same windows.
#include "native/linux/linux_desktop_windows.h"

#include <gtest/gtest.h>

namespace brunq::native {
namespace {

// A frame is dropped only when an X11 window has both its pid and its title. The ids can't serve
// for this, since the frames here all carry id 0.
TEST(MergeWindowLists, AFrameIsTheSameWindowOnlyWithTheSameProcessAndTitle) {
  struct Case {
    const char* what;
    std::vector<TopLevelWindow> x11, frames, merged;
  };
  // The two differ only in id, 7 against 0, so the id in the merged list shows which was kept: the
  // X11 window.
  const TopLevelWindow meet_x{7, 100, "Meet - abc-defg-hij - Chromium"};
  const TopLevelWindow meet_frame{0, 100, "Meet - abc-defg-hij - Chromium"};
  const TopLevelWindow native{0, 200, "Meet - abc-defg-hij - Mozilla Firefox"};
  const TopLevelWindow other_title{0, 100, "Inbox - Chromium"};
  const TopLevelWindow other_process{0, 101, "Meet - abc-defg-hij - Chromium"};
  // In the row with three frames, meet_frame matches meet_x and is dropped, while native and
  // other_title follow in their own order.
  const Case cases[] = {
      {"no frames", {meet_x}, {}, {meet_x}},
      {"no X11 windows", {}, {native, meet_frame}, {native, meet_frame}},
      {"a window and its frame", {meet_x}, {meet_frame}, {meet_x}},
      {"another title of the process", {meet_x}, {other_title}, {meet_x, other_title}},
      {"the title in another process", {meet_x}, {other_process}, {meet_x, other_process}},
      {"X11 order first, frames after", {meet_x}, {native, meet_frame, other_title}, {meet_x, native, other_title}},
      // Two frames alike are two windows, as two X11 windows alike are.
      {"frames alike", {}, {native, native}, {native, native}},
  };
  for (const auto& c : cases) {
    const auto merged = merge_window_lists(c.x11, c.frames);
    // A wrong size must end the test here, because the loop indexes both lists by the merged one's
    // length.
    ASSERT_EQ(merged.size(), c.merged.size()) << c.what;
    for (std::size_t i = 0; i < merged.size(); ++i) {
      EXPECT_EQ(merged[i].id, c.merged[i].id) << c.what << " #" << i;
      EXPECT_EQ(merged[i].pid, c.merged[i].pid) << c.what << " #" << i;
      EXPECT_EQ(merged[i].title, c.merged[i].title) << c.what << " #" << i;
    }
  }
}

}  // namespace
}  // namespace brunq::native

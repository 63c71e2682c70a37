// The desktop's windows on Linux: the X11 window list (X servers, and XWayland's clients on a Wayland desktop)
// together with the application frames of the accessibility bus, which also shows native Wayland windows.
#pragma once

#include <vector>

#include "native/desktop_windows.h"

namespace brunq::native {

class LinuxDesktopWindows final : public DesktopWindows {
 public:
  std::vector<TopLevelWindow> visible_windows() override;
  std::optional<std::string> process_executable_name(std::uint32_t pid) override;
};

// The X11 windows in their order, then each frame that is not one of them: a window and its frame are the same
// when their process and title are.
std::vector<TopLevelWindow> merge_window_lists(std::vector<TopLevelWindow> x11, std::vector<TopLevelWindow> frames);

}  // namespace brunq::native

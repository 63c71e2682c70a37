/*
 * Builds one window list per call from a fresh X11 listing and the accessibility frames, and
 * leaves process names to the /proc lookup.
 */
#include "native/linux/linux_desktop_windows.h"

#include <algorithm>
#include <utility>

#include "native/linux/atspi_accessibility.h"
#include "native/linux/process_name.h"
#include "native/linux/x11_desktop_windows.h"

namespace brunq::native {

std::vector<TopLevelWindow> merge_window_lists(std::vector<TopLevelWindow> x11, std::vector<TopLevelWindow> frames) {
  // Fixed before the loop, so frames are compared with X11 entries only: two frames sharing a pid
  // and title both stay.
  const std::size_t listed = x11.size();
  for (auto& frame : frames) {
    // Taken anew for each frame, because push_back may reallocate and invalidate iterators.
    const auto end = x11.begin() + static_cast<std::ptrdiff_t>(listed);
    const bool known = std::any_of(x11.begin(), end, [&frame](const TopLevelWindow& w) {
      return w.pid == frame.pid && w.title == frame.title;
    });
    if (!known) x11.push_back(std::move(frame));
  }
  return x11;
}

std::vector<TopLevelWindow> LinuxDesktopWindows::visible_windows() {
  return merge_window_lists(X11DesktopWindows().visible_windows(), atspi::application_frames());
}

std::optional<std::string> LinuxDesktopWindows::process_executable_name(std::uint32_t pid) {
  return linux_process_executable_name(pid);
}

}  // namespace brunq::native

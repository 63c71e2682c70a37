// The desktop's windows on X11, each listing on a connection of its own.
//
// With a window manager the windows are the root's _NET_CLIENT_LIST, top-most first when the root also has
// _NET_CLIENT_LIST_STACKING; minimised clients count as visible. Without one, the root's mapped children,
// top-most first. The title is _NET_WM_NAME, else WM_NAME, cut to 511 UTF-16 units; the process is
// _NET_WM_PID (0 when the window names none). No display: no windows.
#pragma once

#include "native/desktop_windows.h"

namespace brunq::native {

class X11DesktopWindows final : public DesktopWindows {
 public:
  std::vector<TopLevelWindow> visible_windows() override;
  std::optional<std::string> process_executable_name(std::uint32_t pid) override;
};

// The longest title kept, in UTF-16 units.
inline constexpr std::int32_t kMaxWindowTitleUnits = 511;

// `title` cut to kMaxWindowTitleUnits UTF-16 units; invalid sequences, and a pair cut in half, become U+FFFD.
std::string cut_window_title(std::string_view title);

}  // namespace brunq::native

// The desktop's top-level windows and the processes behind them: window titles for meeting-app detection and
// the search for meeting windows of the speakers watcher.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brunq::native {

struct TopLevelWindow {
  std::uint64_t id = 0;   // the window system's handle
  std::uint32_t pid = 0;  // the owning process; 0 when unknown
  std::string title;      // UTF-8, invalid sequences replaced by U+FFFD
};

class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;

  // The visible top-level windows with a non-empty title, in the window system's order. A failure of the
  // enumeration part-way gives what was collected so far.
  virtual std::vector<TopLevelWindow> visible_windows() = 0;

  // The lower-case file name of the process's executable ("chrome"), none when the process can't be
  // queried.
  virtual std::optional<std::string> process_executable_name(std::uint32_t pid) = 0;
};

}  // namespace brunq::native

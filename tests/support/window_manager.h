// A tiny window manager for the display tests, on a connection and a thread of its own: it takes the root
// window's substructure redirection (so the X server hands it every map and configure request), puts each newly
// mapped window at a place of its own choosing before showing it, as a window manager with its own placement
// policy does, and honours every configure request after that. A window asking to be moved by the user
// (_NET_WM_MOVERESIZE) is moved where the test says the user drags it. It may also refuse every move a window
// asks for. It reparents nothing and draws no frames.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace brunq::test {

class TestWindowManager {
 public:
  // Newly mapped windows go to (x, y) of the root window. One that does not honour moves keeps them there (it
  // still gives them the sizes they ask for).
  TestWindowManager(int x, int y, bool honours_moves = true);
  ~TestWindowManager();
  TestWindowManager(const TestWindowManager&) = delete;
  TestWindowManager& operator=(const TestWindowManager&) = delete;

  // False when the display could not be reached or another window manager holds the redirection.
  bool ok() const { return ok_; }

  // What a window showed when it asked to be mapped: its place then and the flags of its WM_NORMAL_HINTS.
  struct MapRequest {
    std::uint32_t window = 0;
    int x = 0, y = 0;
    std::uint32_t hint_flags = 0;  // USPosition 1, PPosition 4, PWinGravity 512 ...
  };
  std::optional<MapRequest> map_request(std::uint32_t window) const;

  // Where the user's next drag of a window ends.
  void drag_to(int x, int y);
  // How many drags the window manager carried out.
  int drags() const;

 private:
  void run();
  void handle(const xcb_generic_event_t* event);
  std::uint32_t hint_flags(xcb_window_t window);

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_atom_t moveresize_ = 0;
  int x_ = 0, y_ = 0;
  bool honours_moves_ = true;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<MapRequest> requests_;
  std::optional<std::pair<int, int>> drag_to_;
  int drags_ = 0;
  std::thread thread_;
};

}  // namespace brunq::test

// A test's own client of the private X server: makes windows with titles and process ids, sets the root's
// client lists as a window manager would, paints the root window and moves the pointer.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brunq::test {

class XClient {
 public:
  XClient();  // connects to DISPLAY
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool ok() const { return conn_ != nullptr; }
  xcb_window_t root() const { return screen_->root; }
  std::uint8_t depth() const { return screen_->root_depth; }

  struct WindowProps {
    std::optional<std::string> net_wm_name;  // UTF-8
    std::optional<std::string> wm_name;      // STRING (Latin-1 bytes)
    std::optional<std::uint32_t> pid;
    bool mapped = true;
  };
  xcb_window_t make_window(const WindowProps& props);

  // The root's _NET_CLIENT_LIST and, when given, _NET_CLIENT_LIST_STACKING (bottom to top).
  void set_client_list(const std::vector<xcb_window_t>& clients,
                       const std::optional<std::vector<xcb_window_t>>& stacking = std::nullopt);

  // Puts a Z-pixmap image of the root's depth at (x, y): `data` holds rows of `width` pixels of
  // bits_per_pixel()/8 bytes, in the server's byte order.
  void put_root_image(int x, int y, int width, int height, const std::vector<std::uint8_t>& data);
  unsigned bits_per_pixel() const;

  // Moves the pointer to (x, y) on the root window.
  void warp_pointer(int x, int y);

  void sync();

 private:
  xcb_atom_t atom(const char* name);
  xcb_connection_t* conn_ = nullptr;
  const xcb_screen_t* screen_ = nullptr;
};

}  // namespace brunq::test

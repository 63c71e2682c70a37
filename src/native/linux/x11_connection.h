// A private connection to the X display named by DISPLAY, over XCB: errors come back with each request instead
// of through Xlib's process-wide handlers (which the GUI toolkit owns, and whose defaults end the process).
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brunq::native::x11 {

// A reply or error that XCB allocated for the caller.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

class Connection {
 public:
  // Connects to DISPLAY's default screen; check ok() (a missing or refused display is not ok).
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return conn_ != nullptr && screen_ != nullptr; }
  // The reason the connection failed, for messages ("no display", "connection refused", ...).
  std::string failure() const;

  xcb_connection_t* get() const { return conn_; }
  const xcb_screen_t& screen() const { return *screen_; }
  xcb_window_t root() const { return screen_->root; }

  // The atom of `name`; XCB_ATOM_NONE when it does not exist (never created here).
  xcb_atom_t atom(std::string_view name);

  // A property's value, none when the window has no such property of `type` (or the request fails).
  struct Property {
    xcb_atom_t type = XCB_ATOM_NONE;
    std::uint8_t format = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::optional<Property> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                                   std::uint32_t max_bytes);
  // The same in two halves, so that many requests go out before the first reply is waited for: the request
  // (none for XCB_ATOM_NONE), then its reply.
  std::optional<xcb_get_property_cookie_t> request_property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                                                            std::uint32_t max_bytes);
  std::optional<Property> property_reply(std::optional<xcb_get_property_cookie_t> cookie, xcb_atom_t type);
  // The atoms of `names` in their order, asked for together.
  std::vector<xcb_atom_t> atoms(const std::vector<std::string_view>& names);

 private:
  xcb_connection_t* conn_ = nullptr;
  const xcb_screen_t* screen_ = nullptr;
  int error_ = 0;
};

}  // namespace brunq::native::x11

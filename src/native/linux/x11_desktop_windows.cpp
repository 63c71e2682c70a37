#include "native/linux/x11_desktop_windows.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>

#include "native/linux/process_name.h"
#include "native/linux/x11_connection.h"

namespace brunq::native {

namespace {

// Enough bytes for any title once cut (a UTF-16 unit is at most 3 bytes of UTF-8), and room for many windows.
constexpr std::uint32_t kTitleBytes = 4096;
constexpr std::uint32_t kWindowListBytes = 1 << 20;

std::vector<xcb_window_t> windows_of(const x11::Connection::Property& p) {
  std::vector<xcb_window_t> out;
  if (p.format != 32) return out;
  out.resize(p.bytes.size() / 4);
  std::memcpy(out.data(), p.bytes.data(), out.size() * 4);
  return out;
}

// The root's children that are mapped, top-most first.
std::vector<xcb_window_t> mapped_children(x11::Connection& x) {
  std::vector<xcb_window_t> out;
  x11::Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), x.root()), nullptr));
  if (!tree) return out;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  std::vector<xcb_get_window_attributes_cookie_t> cookies;
  cookies.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) cookies.push_back(xcb_get_window_attributes(x.get(), children[i]));
  for (int i = 0; i < count; ++i) {
    x11::Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(x.get(), cookies[static_cast<std::size_t>(i)], nullptr));
    if (attrs && attrs->map_state != XCB_MAP_STATE_UNMAPPED) out.push_back(children[i]);
  }
  std::reverse(out.begin(), out.end());  // the tree lists bottom-most first
  return out;
}

// The Latin-1 text of a STRING property as UTF-8.
std::string latin1_to_utf8(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

std::string title_of(x11::Connection& x, xcb_window_t window, xcb_atom_t net_wm_name, xcb_atom_t utf8_string) {
  if (auto p = x.property(window, net_wm_name, utf8_string, kTitleBytes); p && !p->bytes.empty())
    return cut_window_title(std::string(p->bytes.begin(), p->bytes.end()));
  auto p = x.property(window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, kTitleBytes);
  if (!p || p->format != 8) return {};
  if (p->type == utf8_string) return cut_window_title(std::string(p->bytes.begin(), p->bytes.end()));
  return cut_window_title(latin1_to_utf8(p->bytes));
}

std::uint32_t pid_of(x11::Connection& x, xcb_window_t window, xcb_atom_t net_wm_pid) {
  auto p = x.property(window, net_wm_pid, XCB_ATOM_CARDINAL, 4);
  if (!p || p->format != 32 || p->bytes.size() < 4) return 0;
  std::uint32_t pid = 0;
  std::memcpy(&pid, p->bytes.data(), 4);
  return pid;
}

}  // namespace

std::string cut_window_title(std::string_view title) {
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(title.data(), static_cast<std::int32_t>(title.size())));
  if (text.length() > kMaxWindowTitleUnits) text.truncate(kMaxWindowTitleUnits);
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::vector<TopLevelWindow> X11DesktopWindows::visible_windows() {
  std::vector<TopLevelWindow> out;
  x11::Connection x;
  if (!x.ok()) return out;

  const xcb_atom_t client_list = x.atom("_NET_CLIENT_LIST");
  const xcb_atom_t stacking = x.atom("_NET_CLIENT_LIST_STACKING");
  const xcb_atom_t net_wm_name = x.atom("_NET_WM_NAME");
  const xcb_atom_t utf8_string = x.atom("UTF8_STRING");
  const xcb_atom_t net_wm_pid = x.atom("_NET_WM_PID");

  std::vector<xcb_window_t> windows;
  if (auto clients = x.property(x.root(), client_list, XCB_ATOM_WINDOW, kWindowListBytes)) {
    windows = windows_of(*clients);
    if (auto order = x.property(x.root(), stacking, XCB_ATOM_WINDOW, kWindowListBytes)) {
      // The stacking list runs bottom to top; clients it does not name keep their place after it.
      auto stacked = windows_of(*order);
      std::vector<xcb_window_t> ordered;
      for (auto it = stacked.rbegin(); it != stacked.rend(); ++it)
        if (std::find(windows.begin(), windows.end(), *it) != windows.end()) ordered.push_back(*it);
      for (auto w : windows)
        if (std::find(ordered.begin(), ordered.end(), w) == ordered.end()) ordered.push_back(w);
      windows = std::move(ordered);
    }
  } else {
    windows = mapped_children(x);
  }

  for (xcb_window_t w : windows) {
    std::string title = title_of(x, w, net_wm_name, utf8_string);
    if (title.empty()) continue;
    out.push_back(TopLevelWindow{w, pid_of(x, w, net_wm_pid), std::move(title)});
  }
  return out;
}

std::optional<std::string> X11DesktopWindows::process_executable_name(std::uint32_t pid) {
  return linux_process_executable_name(pid);
}

}  // namespace brunq::native

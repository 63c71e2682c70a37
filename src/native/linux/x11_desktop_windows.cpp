/*
 * Lists the desktop's titled top-level windows with their process ids. Each call to
 * visible_windows() works on a connection of its own that closes on return, so no X state is kept
 * between calls. The window ids come from the root's client list, put in stacking order when that
 * is published, or else from the root's mapped children. Names and process ids are then requested
 * for the whole list and matched back to the windows by index.
 */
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
// 1 << 20 bytes at 4 bytes an id is room for 262144 windows.
constexpr std::uint32_t kWindowListBytes = 1 << 20;

// Reads a property of 32-bit items as window ids. Any other format gives an empty list, and bytes
// short of a whole id are dropped: 10 bytes give 2 ids.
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
  // All the attribute requests go out before the first reply is read, so the wait does not grow by
  // a round trip per child.
  for (int i = 0; i < count; ++i) cookies.push_back(xcb_get_window_attributes(x.get(), children[i]));
  for (int i = 0; i < count; ++i) {
    x11::Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(x.get(), cookies[static_cast<std::size_t>(i)], nullptr));
    // A child destroyed since the tree was read has no attributes reply and is skipped.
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
      // Values from 0x80 up take two bytes, the top two bits in the first and the low six in the
      // second: 0xE9 becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

// _NET_WM_NAME, else WM_NAME (UTF-8 or Latin-1).
std::string title_of(const std::optional<x11::Connection::Property>& net_wm_name,
                     const std::optional<x11::Connection::Property>& wm_name, xcb_atom_t utf8_string) {
  // An empty _NET_WM_NAME counts as missing, so WM_NAME still gets its turn.
  if (const auto& p = net_wm_name; p && !p->bytes.empty())
    return cut_window_title(std::string(p->bytes.begin(), p->bytes.end()));
  const auto& p = wm_name;
  if (!p || p->format != 8) return {};
  // WM_NAME is requested with any type, so the type in the reply picks the decoding; whatever is
  // not UTF8_STRING is read as Latin-1.
  if (p->type == utf8_string) return cut_window_title(std::string(p->bytes.begin(), p->bytes.end()));
  return cut_window_title(latin1_to_utf8(p->bytes));
}

// Returns 0 for a process id that is missing or malformed, so the window can still be listed
// without one.
std::uint32_t pid_of(const std::optional<x11::Connection::Property>& p) {
  if (!p || p->format != 32 || p->bytes.size() < 4) return 0;
  std::uint32_t pid = 0;
  std::memcpy(&pid, p->bytes.data(), 4);
  return pid;
}

}  // namespace

// Goes through UTF-16 because the limit is in UTF-16 units: a character outside the basic plane
// counts as two. Malformed UTF-8 comes out as replacement characters.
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
  // A display that cannot be reached gives the same empty list as a desktop without titled
  // windows.
  if (!x.ok()) return out;

  // The indices below follow the order of this list. A name the server does not know gives
  // XCB_ATOM_NONE, for which request_property() sends nothing.
  const auto atoms =
      x.atoms({"_NET_CLIENT_LIST", "_NET_CLIENT_LIST_STACKING", "_NET_WM_NAME", "UTF8_STRING", "_NET_WM_PID"});
  const xcb_atom_t client_list = atoms[0];
  const xcb_atom_t stacking = atoms[1];
  const xcb_atom_t net_wm_name = atoms[2];
  const xcb_atom_t utf8_string = atoms[3];
  const xcb_atom_t net_wm_pid = atoms[4];

  std::vector<xcb_window_t> windows;
  // Only a missing or unreadable client list leads to the fallback; one that is present but empty
  // stays empty.
  if (auto clients = x.property(x.root(), client_list, XCB_ATOM_WINDOW, kWindowListBytes)) {
    windows = windows_of(*clients);
    if (auto order = x.property(x.root(), stacking, XCB_ATOM_WINDOW, kWindowListBytes)) {
      // The stacking list runs bottom to top; clients it does not name keep their place after it.
      auto stacked = windows_of(*order);
      std::vector<xcb_window_t> ordered;
      // With clients A, B, C and a stacking list C, A, the reverse walk gives A, C and the next
      // loop adds B. Stacked ids that are not clients are left out.
      for (auto it = stacked.rbegin(); it != stacked.rend(); ++it)
        if (std::find(windows.begin(), windows.end(), *it) != windows.end()) ordered.push_back(*it);
      for (auto w : windows)
        if (std::find(ordered.begin(), ordered.end(), w) == ordered.end()) ordered.push_back(w);
      windows = std::move(ordered);
    }
  } else {
    windows = mapped_children(x);
  }

  // Every window's properties are asked for before the first reply is read: one round trip, not three per window.
  struct Asked {
    std::optional<xcb_get_property_cookie_t> net_wm_name, wm_name, pid;
  };
  // asked[i] holds the requests for windows[i], so neither list may be reordered or filtered until
  // the replies are read.
  std::vector<Asked> asked;
  asked.reserve(windows.size());
  for (xcb_window_t w : windows)
    asked.push_back({x.request_property(w, net_wm_name, utf8_string, kTitleBytes),
                     x.request_property(w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, kTitleBytes),
                     x.request_property(w, net_wm_pid, XCB_ATOM_CARDINAL, 4)});
  for (std::size_t i = 0; i < windows.size(); ++i) {
    // All three replies are collected before the title is judged, so a skipped window leaves none
    // waiting in the connection.
    const auto net_name = x.property_reply(asked[i].net_wm_name, utf8_string);
    const auto name = x.property_reply(asked[i].wm_name, XCB_GET_PROPERTY_TYPE_ANY);
    const auto pid = x.property_reply(asked[i].pid, XCB_ATOM_CARDINAL);
    std::string title = title_of(net_name, name, utf8_string);
    // This also drops windows that closed after they were listed, since their property requests
    // fail and leave no title.
    if (title.empty()) continue;
    out.push_back(TopLevelWindow{windows[i], pid_of(pid), std::move(title)});
  }
  return out;
}

std::optional<std::string> X11DesktopWindows::process_executable_name(std::uint32_t pid) {
  return linux_process_executable_name(pid);
}

}  // namespace brunq::native

/*
 * Opens one XCB connection and reads atoms and window properties over it. The constructor does all
 * the connecting and does not throw on a bad display: it leaves either a usable connection and
 * screen, or a state that failure() puts into words. The other methods use conn_ without checking
 * it, so ok() has to be tested first. Replies are held in Reply, which frees them on every return
 * path.
 */
#include "native/linux/x11_connection.h"

#include <cstdlib>
#include <cstring>

namespace brunq::native::x11 {

Connection::Connection() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    // Borrows XCB's own code for an unusable display string, so failure() needs no separate case
    // for an unset or empty DISPLAY.
    error_ = XCB_CONN_CLOSED_PARSE_ERR;
    return;
  }
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display, &screen_number);
  if (int e = xcb_connection_has_error(c)) {
    error_ = e;
    // xcb_connect returns an object even when it fails, and that object still has to be released.
    // conn_ stays null, so the destructor does not release it again.
    xcb_disconnect(c);
    return;
  }
  conn_ = c;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
  // The screens can only be walked in order, so i counts up to the number taken from DISPLAY. If
  // none matches, screen_ stays null while conn_ is open, and ok() is false.
  for (int i = 0; it.rem > 0; xcb_screen_next(&it), ++i) {
    if (i == screen_number) {
      screen_ = it.data;
      break;
    }
  }
}

Connection::~Connection() {
  if (conn_) xcb_disconnect(conn_);
}

std::string Connection::failure() const {
  // Tested before the switch because error_ is still 0 here and would read as "connection failed
  // (0)".
  if (conn_ && !screen_) return "no such screen";
  switch (error_) {
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "no display";
    case XCB_CONN_ERROR:
      return "connection refused";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "request too long";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "no such screen";
    default:
      return "connection failed (" + std::to_string(error_) + ")";
  }
}

xcb_atom_t Connection::atom(std::string_view name) {
  // The 1 asks only for an atom that already exists. The length is sent with the name, so the view
  // needs no terminating zero.
  auto cookie = xcb_intern_atom(conn_, 1, static_cast<std::uint16_t>(name.size()), name.data());
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(conn_, cookie, nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::vector<xcb_atom_t> Connection::atoms(const std::vector<std::string_view>& names) {
  std::vector<xcb_intern_atom_cookie_t> cookies;
  cookies.reserve(names.size());
  for (auto name : names) cookies.push_back(xcb_intern_atom(conn_, 1, static_cast<std::uint16_t>(name.size()), name.data()));
  std::vector<xcb_atom_t> out;
  out.reserve(names.size());
  for (auto cookie : cookies) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(conn_, cookie, nullptr));
    // A failed reply still adds an entry, so out[i] belongs to names[i] and callers may index by
    // position.
    out.push_back(reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE});
  }
  return out;
}

std::optional<Connection::Property> Connection::property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                                                         std::uint32_t max_bytes) {
  return property_reply(request_property(window, name, type, max_bytes), type);
}

std::optional<xcb_get_property_cookie_t> Connection::request_property(xcb_window_t window, xcb_atom_t name,
                                                                      xcb_atom_t type, std::uint32_t max_bytes) {
  if (name == XCB_ATOM_NONE) return std::nullopt;
  // The length is counted in 4-byte units and rounded up: 5 bytes ask for (5 + 3) / 4 = 2 units,
  // so up to 8 bytes can come back. The 0 leaves the property in place after the read.
  return xcb_get_property(conn_, 0, window, name, type, 0, (max_bytes + 3) / 4);
}

std::optional<Connection::Property> Connection::property_reply(std::optional<xcb_get_property_cookie_t> cookie,
                                                               xcb_atom_t type) {
  if (!cookie) return std::nullopt;
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(conn_, *cookie, &error));
  std::free(error);
  if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
  // On a type mismatch the server still replies, with the actual type and no value, so this must
  // not pass for an empty property.
  if (type != XCB_GET_PROPERTY_TYPE_ANY && reply->type != type) return std::nullopt;
  Property p;
  p.type = reply->type;
  p.format = reply->format;
  const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
  const int length = xcb_get_property_value_length(reply.get());
  // A property that exists but is empty is returned with no bytes, which differs from nullopt.
  if (length > 0) p.bytes.assign(data, data + length);
  return p;
}

}  // namespace brunq::native::x11

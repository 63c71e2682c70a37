/*
 * Issues the xcb requests with which a test arranges windows, root properties, root pixels and the
 * pointer. The constructor sets the connection and screen that the other methods rely on, so ok()
 * must be true before they are called. Since xcb only queues requests, the methods that change the
 * display end in sync(), and other clients can see the change once they return.
 */
#include "support/x_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace brunq::test {

XClient::XClient() {
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  // xcb_connect returns an object even on failure, and that object has to be released too. conn_
  // then stays null, which is what ok() tests.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return;
  }
  conn_ = c;
  // Points into memory owned by the connection, so it is valid only until the disconnect.
  screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
}

XClient::~XClient() {
  if (conn_) xcb_disconnect(conn_);
}

xcb_atom_t XClient::atom(const char* name) {
  auto reply = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::strlen(name), name), nullptr);
  const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return a;
}

xcb_window_t XClient::make_window(const WindowProps& props) {
  const xcb_window_t w = xcb_generate_id(conn_);
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, root(), 10, 10, 50, 40, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen_->root_visual, 0, nullptr);
  // The properties go in before the map request, so a client that reacts to the window appearing
  // can already read them.
  if (props.net_wm_name)
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        props.net_wm_name->size(), props.net_wm_name->data());
  if (props.wm_name)
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, props.wm_name->size(),
                        props.wm_name->data());
  if (props.pid)
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &*props.pid);
  if (props.mapped) xcb_map_window(conn_, w);
  sync();
  return w;
}

void XClient::set_client_list(const std::vector<xcb_window_t>& clients,
                              const std::optional<std::vector<xcb_window_t>>& stacking) {
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, root(), atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32,
                      clients.size(), clients.data());
  if (stacking)
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, root(), atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW,
                        32, stacking->size(), stacking->data());
  sync();
}

// Can exceed the depth: 24-bit pixels commonly take 32 bits. 0 means the server lists no format
// for the root's depth.
unsigned XClient::bits_per_pixel() const {
  for (auto f = xcb_setup_pixmap_formats_iterator(xcb_get_setup(conn_)); f.rem > 0; xcb_format_next(&f))
    if (f.data->depth == screen_->root_depth) return f.data->bits_per_pixel;
  return 0;
}

void XClient::put_root_image(int x, int y, int width, int height, const std::vector<std::uint8_t>& data) {
  const xcb_gcontext_t gc = xcb_generate_id(conn_);
  xcb_create_gc(conn_, gc, root(), 0, nullptr);
  auto cookie = xcb_put_image_checked(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root(), gc, width, height, x, y, 0,
                                      screen_->root_depth, data.size(), data.data());
  // Waits for the server's answer, so a refused image fails the test here.
  if (auto* error = xcb_request_check(conn_, cookie)) {
    ADD_FAILURE() << "PutImage: X error " << int(error->error_code);
    std::free(error);
  }
  xcb_free_gc(conn_, gc);
  sync();
}

void XClient::warp_pointer(int x, int y) {
  xcb_warp_pointer(conn_, XCB_NONE, root(), 0, 0, 0, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
  sync();
}

// The server handles a connection's requests in order, so this reply proves that the earlier ones
// are done; the focus itself is discarded.
void XClient::sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

}  // namespace brunq::test

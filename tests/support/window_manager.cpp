/*
 * Plays a minimal window manager on the display named by DISPLAY, on a thread of its own. The
 * constructor claims substructure redirection on the root window, so other clients' requests to
 * map or configure top-level windows arrive here as events instead of taking effect. run() passes
 * them to handle(), which carries them out, sometimes altered. The test's side and the thread
 * share the recorded map requests, the drag target and the drag count, all under mutex_.
 */
#include "support/window_manager.h"

#include <poll.h>

#include <cstdlib>
#include <cstring>

namespace brunq::test {

namespace {

constexpr std::uint32_t kMoveResizeMove = 8;  // _NET_WM_MOVERESIZE's direction for a move by the pointer

}  // namespace

TestWindowManager::TestWindowManager(int x, int y, bool honours_moves) : x_(x), y_(y), honours_moves_(honours_moves) {
  conn_ = xcb_connect(nullptr, nullptr);
  // An early return starts no thread and does not reach the line that sets ok_; the destructor
  // still releases the connection object, which exists even after a failed connect.
  if (xcb_connection_has_error(conn_)) return;
  root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
  // X grants the redirection to one client at a time. The checked request waits for the server's
  // answer, so a refusal is known before the thread starts.
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  if (xcb_generic_error_t* error =
          xcb_request_check(conn_, xcb_change_window_attributes_checked(conn_, root_, XCB_CW_EVENT_MASK, &mask))) {
    std::free(error);  // another window manager runs
    return;
  }
  const char* name = "_NET_WM_MOVERESIZE";
  // The 0 asks the server to create the atom if no client has used it yet, so that it is known
  // before the first message comes.
  if (auto* reply = xcb_intern_atom_reply(
          conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr)) {
    moveresize_ = reply->atom;
    std::free(reply);
  }
  ok_ = true;
  thread_ = std::thread([this] { run(); });
}

TestWindowManager::~TestWindowManager() {
  stop_ = true;
  // The thread sees stop_ after at most one 50 ms wait, unless busy with events; it must be joined
  // before the disconnect because it uses the connection.
  if (thread_.joinable()) thread_.join();
  if (conn_) xcb_disconnect(conn_);  // the redirection ends with the connection
}

// Searches from the newest, so a window mapped more than once gives its latest request.
std::optional<TestWindowManager::MapRequest> TestWindowManager::map_request(std::uint32_t window) const {
  std::lock_guard lock(mutex_);
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it)
    if (it->window == window) return *it;
  return std::nullopt;
}

// Moves nothing by itself: the target is kept for when a client asks for a pointer move, and stays
// set for later ones.
void TestWindowManager::drag_to(int x, int y) {
  std::lock_guard lock(mutex_);
  drag_to_ = std::pair{x, y};
}

int TestWindowManager::drags() const {
  std::lock_guard lock(mutex_);
  return drags_;
}

void TestWindowManager::run() {
  const int fd = xcb_get_file_descriptor(conn_);
  while (!stop_) {
    // Wakes for events, and now and then to see whether it is to stop.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 50);
    // Empties the whole queue: while handle() waits for a reply, xcb may already have read further
    // events from the socket, and poll() would not report those.
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
      handle(event);
      std::free(event);
    }
    if (xcb_connection_has_error(conn_)) return;
  }
}

// Reads up to 18 32-bit units, the size of WM_SIZE_HINTS, whose first unit holds the flags. A
// missing or differently formatted property gives 0.
std::uint32_t TestWindowManager::hint_flags(xcb_window_t window) {
  auto* reply = xcb_get_property_reply(
      conn_, xcb_get_property(conn_, 0, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, 18), nullptr);
  std::uint32_t flags = 0;
  if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
    std::memcpy(&flags, xcb_get_property_value(reply), sizeof flags);
  std::free(reply);
  return flags;
}

void TestWindowManager::handle(const xcb_generic_event_t* event) {
  // The top bit marks events sent by another client, as these client messages are; left in, no
  // case would match them.
  switch (event->response_type & 0x7f) {
    case XCB_MAP_REQUEST: {
      const auto* e = reinterpret_cast<const xcb_map_request_event_t*>(event);
      // Hints and geometry are read before the window is moved, so the record holds the place it
      // asked for.
      MapRequest request{e->window, 0, 0, hint_flags(e->window)};
      if (auto* g = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, e->window), nullptr)) {
        request.x = g->x;
        request.y = g->y;
        std::free(g);
      }
      // Its own place first, whatever the window asked for; configure requests from then on are honoured.
      const std::uint32_t place[] = {static_cast<std::uint32_t>(x_), static_cast<std::uint32_t>(y_)};
      xcb_configure_window(conn_, e->window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
      xcb_map_window(conn_, e->window);
      xcb_flush(conn_);
      // Locked only now, so that the round trips to the server above do not hold up the test's
      // side.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      break;
    }
    case XCB_CONFIGURE_REQUEST: {
      const auto* e = reinterpret_cast<const xcb_configure_request_event_t*>(event);
      // X expects the values without gaps in the order of the mask's bits, so these checks must
      // keep their order. With moves not honoured, a request for x, y, width and height shrinks to
      // width and height.
      std::vector<std::uint32_t> values;
      std::uint16_t mask = e->value_mask;
      if (!honours_moves_) mask &= static_cast<std::uint16_t>(~(XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y));
      if (mask & XCB_CONFIG_WINDOW_X) values.push_back(static_cast<std::uint32_t>(e->x));
      if (mask & XCB_CONFIG_WINDOW_Y) values.push_back(static_cast<std::uint32_t>(e->y));
      if (mask & XCB_CONFIG_WINDOW_WIDTH) values.push_back(e->width);
      if (mask & XCB_CONFIG_WINDOW_HEIGHT) values.push_back(e->height);
      if (mask & XCB_CONFIG_WINDOW_BORDER_WIDTH) values.push_back(e->border_width);
      if (mask & XCB_CONFIG_WINDOW_SIBLING) values.push_back(e->sibling);
      if (mask & XCB_CONFIG_WINDOW_STACK_MODE) values.push_back(e->stack_mode);
      xcb_configure_window(conn_, e->window, mask, values.data());
      xcb_flush(conn_);
      break;
    }
    case XCB_CLIENT_MESSAGE: {
      const auto* e = reinterpret_cast<const xcb_client_message_event_t*>(event);
      // The third value is the direction; anything but a move by the pointer, such as a resize, is
      // ignored.
      if (e->type != moveresize_ || e->format != 32 || e->data.data32[2] != kMoveResizeMove) break;
      std::optional<std::pair<int, int>> to;
      {
        std::lock_guard lock(mutex_);
        to = drag_to_;
        // Counts only requests that have a target, and does so before the move is sent, so drags()
        // may rise shortly before the window is in place.
        if (to) ++drags_;
      }
      if (!to) break;
      const std::uint32_t place[] = {static_cast<std::uint32_t>(to->first), static_cast<std::uint32_t>(to->second)};
      xcb_configure_window(conn_, e->window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
      xcb_flush(conn_);
      break;
    }
    default:
      break;
  }
}

}  // namespace brunq::test

// One GTK window with its WebKit view (internal to this folder).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"

namespace brunq::host::gtk {

class GtkHost;

// A box a see-through page paints, in CSS pixels: x, y, width, height and the corner radii (top-left,
// top-right, bottom-right, bottom-left).
using ShapeBox = std::array<double, 8>;

// How long a shaped window first waits for a picture of its page before asking again; each wait in vain doubles
// it, up to the longest, for a page rendered slowly (a busy core) rather than never.
inline constexpr guint kPictureWaitMs = 1000;
inline constexpr guint kLongestPictureWaitMs = 8000;

// How many times a window asks again for its first place when the window manager puts it elsewhere.
inline constexpr int kPlacingAsks = 3;

class GtkHostWindow final : public Window {
 public:
  GtkHostWindow(GtkHost& host, const WindowOptions& options);
  ~GtkHostWindow() override;

  // Creates the toolkit objects and loads the page. Main thread.
  HostResult<void> create();

  const std::string& label() const override { return label_; }
  std::string url() const override;
  HostResult<void> show() override;
  HostResult<void> hide() override;
  HostResult<void> set_focus() override;
  HostResult<void> minimize() override;
  HostResult<void> unminimize() override;
  HostResult<void> close() override;
  HostResult<bool> is_visible() const override;
  HostResult<bool> is_minimized() const override;
  HostResult<Position> outer_position() const override;
  HostResult<Size> outer_size() const override;
  HostResult<Size> inner_size() const override;
  HostResult<double> scale_factor() const override;
  HostResult<std::optional<Monitor>> current_monitor() const override;
  HostResult<std::optional<Monitor>> primary_monitor() const override;
  HostResult<std::vector<Monitor>> available_monitors() const override;
  HostResult<void> set_position(Position physical) override;
  HostResult<void> set_size(Size physical) override;
  HostResult<void> set_always_on_top(bool on) override;
  HostResult<void> set_focusable(bool on) override;
  HostResult<void> set_decorations(bool on) override;
  HostResult<void> set_ignore_cursor_events(bool on) override;
  HostResult<void> set_capture_protection(bool on) override;
  HostResult<void> navigate(std::string_view page) override;

  WebKitWebView* view() const { return view_; }
  GtkWindow* gtk_window() const { return window_; }
  bool alive() const { return window_ != nullptr; }
  // A layer surface (a Wayland compositor offering layer-shell): anchored to a corner of its output, above the
  // other windows; only the program moves it.
  bool layer() const { return layer_; }

  // Signal plumbing.
  void on_destroyed();
  void on_close_requested();
  void on_configure(int x, int y, int width, int height);
  // The window manager showed (or hid) the window.
  void on_mapped(bool mapped);
  // The user started dragging the window: wherever it goes is the user's place.
  void on_drag_started();
  void on_state(GdkWindowState state);
  void on_focus(bool in);
  void on_scale_changed();
  void on_load_started();
  void on_page_report(const std::string& json_text);
  void on_composited_changed();
  void follow_visibility();
  void stop_following_compositor();
  void reshape();
  void on_shape_report(const nlohmann::json& report);
  void ask_picture();
  void on_picture_late();
  void drop_picture();
  void apply_shape(cairo_surface_t* picture);
  // How many pictures of its page a shaped window has asked for (for tests: none while the page reports its
  // boxes, none while nothing changes).
  size_t pictures_asked() const { return pictures_asked_; }
  // How many reports of its boxes or layout the page has sent (for tests: none while nothing changes).
  size_t shape_reports() const { return shape_reports_; }
  bool on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void on_script_message(JSCValue* value, WebKitScriptMessageReply* reply);

 private:
  HostResult<void> check() const;
  // A see-through X window starts following the desktop's compositor (window_shape.cpp).
  void follow_compositor();
  void fire(const WindowEvent& event);
  int scale() const;
  GdkRectangle outer_frame() const;
  // The outer geometry now, in physical pixels: the one last requested while it is on its way, else the frame.
  std::pair<Position, Size> outer_geometry() const;
  // While the window's first place is on its way: whether a report of `reported` keeps it so (a window manager's
  // own placement, asked again), or ends it (the place holds, or the window manager keeps refusing it).
  bool keep_placing(Position reported);
  // A report of the window's place: a move unless the window is still being placed or already there.
  void report_position(Position p);
  // Records a request of an undecorated window's place or size, in physical pixels as the toolkit will take it.
  void requesting(std::optional<Position> position, std::optional<Size> size);
  // A layer surface's output, and its anchoring to the corner nearest `place` (physical pixels) with margins
  // that put it there.
  GdkMonitor* layer_monitor() const;
  void anchor_layer(Position place);

  GtkHost& host_;
  WindowOptions options_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool minimized_ = false;
  bool painted_ = false;
  // The URL of the document shown now, set when a load commits. The view's URI already names the target of a
  // load the host started while the old document still runs, so it does not say who sent a script message.
  std::string document_url_;
  Position last_position_{-1, -1};
  // An undecorated window's geometry last requested, until the window system reports it. The toolkit sends a
  // request in pieces and later, and its own readings mix a requested place with a reported size meanwhile; a
  // second request built on those would land off the first one's edges. The places and sizes it may pass
  // through on its way are kept too: a report of anything else is someone else's move (the user's drag, the
  // window manager's), which then holds.
  // The place the program asked a window to be shown at, until a report shows it there after it was mapped. A
  // window manager may first put a new window by a policy of its own: the window asks again, up to
  // kPlacingAsks times, and reports no move meanwhile. Given up on a drag of the user's.
  std::optional<Position> placing_;
  int placing_asks_ = 0;
  bool placed_by_program_ = false;  // the window's place comes from the program: its hints say so
  // The user started a drag of the window and the program has not placed it since: its moves are the user's.
  bool user_moving_ = false;
  bool viewable_ = false;           // shown by the window manager (a map event came, no unmap since)
  struct Requested {
    Position position;
    Size size;
    std::vector<Position> passing_positions;
    std::vector<Size> passing_sizes;
  };
  std::optional<Requested> requested_;
  // A see-through window where no compositor runs: the X server would show its see-through pixels black, so
  // the window is shaped to what its page paints while it is shown: the boxes its page reports, or else the
  // opaque pixels of a picture of the page taken after each change of its layout.
  GdkScreen* screen_ = nullptr;  // set for a see-through X window, which follows the compositor
  bool shaped_ = false;
  // The X window's shape now: rectangles of physical pixels (x, y, width, height), in bands.
  std::optional<std::vector<std::array<int, 4>>> shape_;
  std::optional<std::vector<ShapeBox>> boxes_;  // the page's boxes as it last reported them
  bool pictures_ = false;  // the page reported a layout change without boxes: its pictures give the shape
  std::optional<std::vector<std::array<int, 4>>> picture_shape_;  // the opaque pixels of the last picture
  GCancellable* shape_pending_ = nullptr;  // the page's picture being rendered
  bool picture_again_ = false;             // the layout changed while a picture was on its way
  guint picture_timer_ = 0;                // asks again when the picture does not come in time
  guint picture_wait_ms_ = kPictureWaitMs;  // how long that is now: longer after each wait in vain
  size_t pictures_asked_ = 0;
  size_t shape_reports_ = 0;
  bool stall_first_picture_ = false;  // test builds: the boxes unused, the first picture never comes
  Size last_size_{-1, -1};
  // A layer surface's place and size in physical pixels, as the program last set them (the compositor reports
  // neither), and the edges it is anchored to.
  bool layer_ = false;
  Position layer_position_{0, 0};
  Size layer_size_{0, 0};
  bool layer_right_ = false;
  bool layer_bottom_ = false;
  int last_scale_ = 0;
};

// The script a see-through window's view runs to report the boxes its page paints (window_shape.cpp).
const char* shape_probe_script();

// Monitors in physical pixels.
std::vector<Monitor> list_monitors();
std::optional<Monitor> to_monitor(GdkMonitor* monitor);

}  // namespace brunq::host::gtk

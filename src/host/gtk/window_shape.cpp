// A see-through window's shape where no compositor runs: the boxes its page reports, or the opaque pixels
// of a picture of its page taken after each change of its layout.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/log.h"
#include "host/gtk/window.h"
#include "host/log_targets.h"

namespace brunq::host::gtk {

namespace {

// Runs in the host's own script world of a see-through window: reports the boxes its page paints, once the
// document declares that it marks them (`data-shape-boxes` on its body), else that its layout changed (boxes
// null), so that a shaped window follows the page without taking pictures of it while nothing changes. Each
// element marked `data-shape` that shows (not hidden, at least half opaque) is a box in CSS pixels with its corner
// radii, clamped as CSS clamps them: [x, y, width, height, top-left, top-right, bottom-right, bottom-left]. The
// boxes are read a frame after a change of the document, a box's size, a transition or animation starting or
// ending, the pointer or the focus moving, or the viewport's size, and sent only when they differ.
constexpr const char* kShapeProbe = R"js(
(() => {
  const marks = () => document.body && document.body.hasAttribute('data-shape-boxes');
  const sizes = new ResizeObserver(() => queue());
  const watched = new Set();
  let last = '';
  let queued = false;
  const radius = (value, side) => {
    const v = parseFloat(value) || 0;
    return String(value).trim().endsWith('%') ? (v * side) / 100 : v;
  };
  const box = (e) => {
    const s = getComputedStyle(e);
    if (s.display === 'none' || s.visibility === 'hidden' || Number(s.opacity) < 0.5) return null;
    const r = e.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) return null;
    const [w, h] = [r.width, r.height];
    let tl = radius(s.borderTopLeftRadius, w), tr = radius(s.borderTopRightRadius, w);
    let br = radius(s.borderBottomRightRadius, w), bl = radius(s.borderBottomLeftRadius, w);
    const f = Math.min(1, w / (tl + tr || 1), w / (bl + br || 1), h / (tl + bl || 1), h / (tr + br || 1));
    return [r.left, r.top, w, h, tl * f, tr * f, br * f, bl * f].map((n) => Math.round(n * 100) / 100);
  };
  const measure = () => {
    queued = false;
    let boxes = null;
    if (marks()) {
      boxes = [];
      for (const e of document.querySelectorAll('[data-shape]')) {
        if (!watched.has(e)) { watched.add(e); sizes.observe(e); }
        const b = box(e);
        if (b) boxes.push(b);
      }
    }
    for (const e of watched) if (!e.isConnected) { watched.delete(e); sizes.unobserve(e); }
    const text = JSON.stringify(boxes);
    // Without marks every change counts: the host takes a picture for it.
    if (boxes && text === last) return;
    last = text;
    window.webkit.messageHandlers.brunqHost.postMessage(JSON.stringify({ kind: 'shape', boxes }));
  };
  const queue = () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(measure);
  };
  new MutationObserver(queue).observe(document.documentElement, {
    childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ['class', 'style', 'hidden'],
  });
  for (const kind of ['transitionrun', 'transitionend', 'transitioncancel', 'animationstart', 'animationend',
    'animationcancel', 'mouseover', 'mouseout', 'focusin', 'focusout'])
    document.addEventListener(kind, queue, true);
  window.addEventListener('resize', queue);
  queue();
})();
)js";

void on_composited(GdkScreen*, gpointer self) { static_cast<GtkHostWindow*>(self)->on_composited_changed(); }
void on_map_changed(GtkWidget*, gpointer self) { static_cast<GtkHostWindow*>(self)->follow_visibility(); }
gboolean on_picture_timeout(gpointer self) {
  static_cast<GtkHostWindow*>(self)->on_picture_late();
  return G_SOURCE_REMOVE;
}

// A pixel at least this opaque belongs to the shape; fainter ones (soft shadows) would show as dark smudges.
constexpr unsigned kShapeAlpha = 0x80;

// Rectangles in YX bands from each row's runs (x, width): `row(y, runs)` fills the runs of row y, left to right
// and apart; rows with the same runs as the row above join its band.
using Rectangles = std::vector<std::array<int, 4>>;  // x, y, width, height

template <typename Row>
Rectangles banded(int height, Row&& row) {
  Rectangles rectangles;
  std::vector<std::pair<int, int>> row_runs, band_runs;
  size_t band_start = 0;
  for (int y = 0; y < height; ++y) {
    row_runs.clear();
    row(y, row_runs);
    if (y > 0 && row_runs == band_runs) {
      for (size_t i = band_start; i < rectangles.size(); ++i) ++rectangles[i][3];
      continue;
    }
    band_start = rectangles.size();
    for (auto [x, w] : row_runs) rectangles.push_back({x, y, w, 1});
    band_runs = row_runs;
  }
  return rectangles;
}

// The region of the page's boxes (CSS pixels, with their corner radii) in a window of `width` x `height`
// physical pixels at `scale`: a row's pixel belongs to a box when its centre lies inside the box's rounded
// outline.
Rectangles boxes_region(const std::vector<ShapeBox>& boxes, int scale, int width, int height) {
  // How far in from the box's side a row of a corner of radius r starts, `dy` from the corner's centre row.
  const auto inset = [](double r, double dy) { return r - std::sqrt(std::max(0.0, r * r - dy * dy)); };
  std::vector<std::pair<int, int>> spans;
  return banded(height, [&](int y, std::vector<std::pair<int, int>>& runs) {
    const double cy = y + 0.5;
    spans.clear();
    for (const ShapeBox& b : boxes) {
      const double top = b[1] * scale, bottom = (b[1] + b[3]) * scale;
      if (cy < top || cy >= bottom) continue;
      const double left = b[0] * scale, right = (b[0] + b[2]) * scale;
      const double tl = b[4] * scale, tr = b[5] * scale, br = b[6] * scale, bl = b[7] * scale;
      double in_left = 0, in_right = 0;
      if (cy < top + tl) in_left = inset(tl, top + tl - cy);
      if (cy > bottom - bl) in_left = std::max(in_left, inset(bl, cy - (bottom - bl)));
      if (cy < top + tr) in_right = inset(tr, top + tr - cy);
      if (cy > bottom - br) in_right = std::max(in_right, inset(br, cy - (bottom - br)));
      // Pixels whose centre lies within [left + in_left, right - in_right).
      const int from = std::max(0, static_cast<int>(std::ceil(left + in_left - 0.5)));
      const int to = std::min(width, static_cast<int>(std::ceil(right - in_right - 0.5)));
      if (to > from) spans.emplace_back(from, to);
    }
    std::sort(spans.begin(), spans.end());
    for (auto [from, to] : spans) {
      if (!runs.empty() && from <= runs.back().first + runs.back().second)
        runs.back().second = std::max(runs.back().second, to - runs.back().first);
      else
        runs.emplace_back(from, to - from);
    }
  });
}

// The boxes of a shape report ({"kind": "shape", "boxes": [[x, y, width, height, radii...], ...]}); none when the
// page marks none (the report tells only that its layout changed) or the report is malformed.
std::optional<std::vector<ShapeBox>> reported_boxes(const nlohmann::json& report) {
  const auto it = report.find("boxes");
  if (it == report.end() || !it->is_array()) return std::nullopt;
  std::vector<ShapeBox> boxes;
  for (const auto& item : *it) {
    if (!item.is_array() || item.size() != 8) return std::nullopt;
    ShapeBox b{};
    for (size_t i = 0; i < b.size(); ++i) {
      if (!item[i].is_number()) return std::nullopt;
      // Far outside any window: kept within what a row's arithmetic holds.
      b[i] = std::clamp(item[i].get<double>(), -1e5, 1e5);
    }
    if (b[2] <= 0 || b[3] <= 0) continue;
    for (size_t i = 4; i < b.size(); ++i) b[i] = std::max(0.0, b[i]);
    boxes.push_back(b);
  }
  return boxes;
}

}  // namespace

const char* shape_probe_script() { return kShapeProbe; }

// A see-through X window follows the desktop's compositor as it starts and stops.
void GtkHostWindow::follow_compositor() {
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!options_.transparent || !gdk || !GDK_IS_X11_WINDOW(gdk) ||
      gtk_widget_get_visual(GTK_WIDGET(window_)) != gdk_screen_get_rgba_visual(screen))
    return;
  screen_ = screen;
  g_signal_connect(screen_, "composited-changed", G_CALLBACK(on_composited), this);
  // After the toolkit's own handlers, which mark the window mapped or not.
  g_signal_connect_after(window_, "map", G_CALLBACK(on_map_changed), this);
  g_signal_connect_after(window_, "unmap", G_CALLBACK(on_map_changed), this);
  on_composited_changed();
}

void GtkHostWindow::on_composited_changed() {
  if (!window_ || !screen_) return;
  const bool composited = gdk_screen_is_composited(screen_);
  base::log::debug(log_targets::host, "host: {} is {}", label_,
                   composited ? "see-through (a compositor runs)" : "shaped to its page (no compositor runs)");
  shaped_ = !composited;
  if (composited) {
    shape_.reset();
    picture_shape_.reset();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    XShapeCombineMask(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), ShapeBounding, 0, 0, 0, ShapeSet);
  }
  follow_visibility();
}

// Lets go of the screen's signal and a picture being rendered.
void GtkHostWindow::stop_following_compositor() {
  if (screen_) g_signal_handlers_disconnect_by_data(screen_, this);
  screen_ = nullptr;
  drop_picture();
}

void GtkHostWindow::drop_picture() {
  if (picture_timer_) g_source_remove(picture_timer_);
  picture_timer_ = 0;
  if (shape_pending_) {
    g_cancellable_cancel(shape_pending_);
    g_object_unref(shape_pending_);
    shape_pending_ = nullptr;
  }
}

// A shaped window takes its shape as it is shown; one hidden keeps its shape for its next showing.
void GtkHostWindow::follow_visibility() {
  if (!shaped_ || !window_ || !gtk_widget_get_mapped(GTK_WIDGET(window_))) {
    drop_picture();
    picture_again_ = false;
    return;
  }
  reshape();
  ask_picture();
}

// Sets the shape the window has now: the page's boxes where it reports them, else the last picture's opaque
// pixels, and the whole window until its page's first report or a first picture lands (a window never lies
// shaped to nothing while its page or its picture is on its way).
void GtkHostWindow::reshape() {
  GdkWindow* gdk = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
  if (!gdk || !shaped_) return;
  const int s = scale();
  const int width = gdk_window_get_width(gdk) * s;
  const int height = gdk_window_get_height(gdk) * s;
  Rectangles shape;
  if (boxes_) {
    shape = boxes_region(*boxes_, s, width, height);
  } else if (pictures_ && picture_shape_) {
    shape = *picture_shape_;
  } else {
    shape.push_back({0, 0, width, height});
  }
  if (shape_ && *shape_ == shape) return;
  std::vector<XRectangle> rectangles;
  rectangles.reserve(shape.size());
  for (auto [x, y, w, h] : shape)
    rectangles.push_back(XRectangle{static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(w),
                                    static_cast<unsigned short>(h)});
  shape_ = std::move(shape);
  XShapeCombineRectangles(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), ShapeBounding, 0, 0, rectangles.data(),
                          static_cast<int>(rectangles.size()), ShapeSet, YXBanded);
}

void GtkHostWindow::on_shape_report(const nlohmann::json& report) {
  ++shape_reports_;
  auto boxes = stall_first_picture_ ? std::nullopt : reported_boxes(report);
  if (boxes) {
    // The page's own boxes: no picture is needed.
    drop_picture();
    picture_again_ = false;
    pictures_ = false;
    boxes_ = std::move(boxes);
    reshape();
    return;
  }
  // The layout changed on a page that reports no boxes: a picture shows its new shape.
  boxes_.reset();
  pictures_ = true;
  ask_picture();
}

// Asks the view for a picture of its page, rendered afresh with a see-through background (the parts outside
// the shape are never drawn on the window itself). One at a time: a change meanwhile asks again once it lands;
// one that does not come in time is asked again.
void GtkHostWindow::ask_picture() {
  if (!window_ || !view_ || !shaped_ || !pictures_ || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return;
  if (shape_pending_) {
    picture_again_ = true;
    return;
  }
  reshape();  // the whole window while a first picture is on its way
  ++pictures_asked_;
  base::log::debug(log_targets::host, "host: {} asks for a picture of its page for its shape", label_);
  shape_pending_ = g_cancellable_new();
  // A retry after a failed rendering may be waiting: this request takes its place, and its timer goes with it
  // (one left behind would fire after the window is gone).
  if (picture_timer_) g_source_remove(picture_timer_);
  picture_timer_ = g_timeout_add(picture_wait_ms_, on_picture_timeout, this);
  // The test seam: the window's first picture never comes.
  if (stall_first_picture_ && pictures_asked_ == 1) return;
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, shape_pending_,
      [](GObject* view, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        cairo_surface_t* picture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
        const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (error) g_error_free(error);
        if (cancelled) {  // the window is gone or asked again
          if (picture) cairo_surface_destroy(picture);
          return;
        }
        static_cast<GtkHostWindow*>(self)->apply_shape(picture);
        if (picture) cairo_surface_destroy(picture);
      },
      this);
}

void GtkHostWindow::on_picture_late() {
  picture_timer_ = 0;
  base::log::info(log_targets::host, "host: no picture of {}'s page came in {} ms for its shape; asking again",
                  label_, picture_wait_ms_);
  picture_wait_ms_ = std::min(picture_wait_ms_ * 2, kLongestPictureWaitMs);
  drop_picture();
  ask_picture();
}

// The shape from the picture's pixels opaque enough, in physical pixels (the picture's and the X window's).
void GtkHostWindow::apply_shape(cairo_surface_t* picture) {
  if (picture_timer_) g_source_remove(picture_timer_);
  picture_timer_ = 0;
  if (shape_pending_) g_object_unref(shape_pending_);
  shape_pending_ = nullptr;
  if (!window_ || !shaped_) return;
  if (!picture || cairo_surface_get_type(picture) != CAIRO_SURFACE_TYPE_IMAGE ||
      cairo_image_surface_get_format(picture) != CAIRO_FORMAT_ARGB32) {
    // A failed rendering is asked again after a wait, as one that does not come.
    picture_timer_ = g_timeout_add(picture_wait_ms_, on_picture_timeout, this);
    return;
  }
  picture_wait_ms_ = kPictureWaitMs;
  if (pictures_) {
    cairo_surface_flush(picture);
    const int width = cairo_image_surface_get_width(picture);
    const int height = cairo_image_surface_get_height(picture);
    const unsigned char* data = cairo_image_surface_get_data(picture);
    const int stride = cairo_image_surface_get_stride(picture);
    picture_shape_ = banded(height, [&](int y, std::vector<std::pair<int, int>>& runs) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
      for (int x = 0; x < width;) {
        if ((row[x] >> 24) < kShapeAlpha) {
          ++x;
          continue;
        }
        const int start = x;
        while (x < width && (row[x] >> 24) >= kShapeAlpha) ++x;
        runs.emplace_back(start, x - start);
      }
    });
    reshape();
  }
  if (picture_again_) {
    picture_again_ = false;
    ask_picture();
  }
}

}  // namespace brunq::host::gtk

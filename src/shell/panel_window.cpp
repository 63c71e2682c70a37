/*
 * Creates, places, resizes, focuses and closes the floating panel. Pure geometry functions compute
 * positions from monitor and window values, and the window functions around them read those values
 * from the host and apply the result. The window is looked up by its label on each use, so a panel
 * that is not open usually makes a call do nothing. Whether the panel may take focus is remembered
 * in the shell state, which closing the panel resets. Changed preferences reach an open panel
 * through a job on the main thread.
 */
#include "shell/panel_window.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "awareness/prompt_window.h"
#include "base/log.h"
#include "base/pixels.h"
#include "core/app_state.h"
#include "core/context.h"
#include "shell/log_targets.h"
#include "shell/main_loop.h"
#include "shell/shell_state.h"
#include "shell/shortcuts.h"
#include "shell/tray_menu.h"
#include "store/preferences_cache.h"

namespace brunq::shell {

namespace {

bool left_column(store::PanelCorner c) {
  return c == store::PanelCorner::top_left || c == store::PanelCorner::bottom_left;
}
bool top_row(store::PanelCorner c) { return c == store::PanelCorner::top_left || c == store::PanelCorner::top_right; }

// Two's-complement wrap of a 64-bit sum into 32 bits, as 32-bit integer arithmetic gives.
int wrap32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// The panel's capture protection; a desktop that cannot protect windows leaves the panel unprotected, which
// is not a failure. Asked for by the user's setting and not given, it is said: as the panel opens with the setting
// on, and as the setting is turned on.
host::HostResult<void> protect(host::Window& panel, bool on) {
  auto r = panel.set_capture_protection(on);
  // Only the not_supported error is turned into success; other errors go back to the caller, and
  // in show_panel_window they stop the panel from being shown.
  if (!r && r.error().kind == host::HostErrorKind::not_supported) {
    if (on) base::log::warn(log_targets::shell, "panel: capture protection is not supported on this system");
    return {};
  }
  return r;
}

// Moves one coordinate of a window `size` long so that the window lies inside the work area's extent from
// `start`; a window longer than the work area starts at its start.
int inside_work_area(std::int64_t at, std::int64_t start, std::int64_t extent, std::int64_t size) {
  // Raising the upper bound to at least start keeps std::clamp valid, since it needs low <= high.
  // With start 0, extent 1040 and size 1200 the raw bound would be -160; it becomes 0.
  const std::int64_t last = std::max(start, start + extent - size);
  const std::int64_t inside = std::clamp(at, start, last);
  return static_cast<int>(std::clamp<std::int64_t>(inside, std::numeric_limits<std::int32_t>::min(),
                                                   std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

host::WindowOptions panel_window_options() {
  return host::floating_window_options(std::string(kPanelLabel), "panel.html", 412, 86);
}

// Scales a 16-unit margin to physical pixels and drops the fraction: 1.5 gives 24, 1.3 gives 20
// from 20.8. NaN and out-of-range values are handled before the cast, because converting them to
// int is undefined.
int panel_margin(double scale_factor) {
  double m = 16.0 * scale_factor;
  if (std::isnan(m)) return 0;
  if (m >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (m <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<int>(std::trunc(m));
}

// Measures from the work area's edges, subtracting the window's outer size on the right and
// bottom. For bottom_right in a 1920x1040 work area at the origin, with scale 1 and a 412x86
// window, x is 1920 - 412 - 16 = 1492 and y is 1040 - 86 - 16 = 938.
host::Position panel_position(store::PanelCorner corner, const host::Monitor& monitor, host::Size outer) {
  std::int64_t margin = panel_margin(monitor.scale_factor);
  const host::Position& work = monitor.work_position;
  const host::Size& size = monitor.work_size;
  // Each sum wraps at 32 bits, as the values are 32-bit quantities.
  auto x = left_column(corner) ? wrap32(work.x + margin)
                               : wrap32(wrap32(wrap32(std::int64_t{work.x} + size.width) - outer.width) - margin);
  auto y = top_row(corner) ? wrap32(work.y + margin)
                           : wrap32(wrap32(wrap32(std::int64_t{work.y} + size.height) - outer.height) - margin);
  // Whatever the margin or the window's size, every edge stays inside the work area.
  return host::Position{inside_work_area(x, work.x, size.width, outer.width),
                        inside_work_area(y, work.y, size.height, outer.height)};
}

// Picks the quadrant of the work area that holds the window's centre. The comparisons are strict,
// so a centre exactly in the middle counts as right and bottom. A failed query or a missing
// monitor gives nullopt.
std::optional<store::PanelCorner> panel_corner_of_window(const host::Window& window) {
  auto monitor = window.current_monitor();
  auto position = window.outer_position();
  auto size = window.outer_size();
  if (!monitor || !*monitor || !position || !size) return std::nullopt;
  const host::Monitor& m = **monitor;
  std::int64_t work_cx = m.work_position.x + std::int64_t{m.work_size.width} / 2;
  std::int64_t work_cy = m.work_position.y + std::int64_t{m.work_size.height} / 2;
  std::int64_t cx = position->x + std::int64_t{size->width} / 2;
  std::int64_t cy = position->y + std::int64_t{size->height} / 2;
  bool left = work_cx > cx;
  bool top = work_cy > cy;
  if (top) return left ? store::PanelCorner::top_left : store::PanelCorner::top_right;
  return left ? store::PanelCorner::bottom_left : store::PanelCorner::bottom_right;
}

host::HostResult<void> place_panel(host::Window& panel, store::PanelCorner corner) {
  auto current = panel.current_monitor();
  if (!current) return std::unexpected(current.error());
  std::optional<host::Monitor> monitor = std::move(*current);
  // The query can succeed and still find no monitor for the window; then the primary monitor is
  // used. A failed query returns its error instead of falling back.
  if (!monitor) {
    auto primary = panel.primary_monitor();
    if (!primary) return std::unexpected(primary.error());
    monitor = std::move(*primary);
  }
  if (!monitor) return {};  // no monitor at all: the window stays where the host put it
  auto size = panel.outer_size();
  if (!size) return std::unexpected(size.error());
  return panel.set_position(panel_position(corner, *monitor, *size));
}

host::HostResult<void> show_panel_window(core::Context& context) {
  host::Host& host = context.host();
  // An open panel is only shown again: its position and protection stay as they are, so a panel
  // the user moved is not pulled back to its corner.
  if (auto existing = host.window(kPanelLabel)) return existing->show();
  auto built = host.create_window(panel_window_options());
  if (!built) return std::unexpected(built.error());
  host::Window& panel = **built;
  store::Preferences prefs = store::current_preferences();
  // Protection and position are applied before show(), so the panel is not first shown unprotected
  // or in the wrong place. An error in either step returns before the panel is shown.
  if (auto r = protect(panel, prefs.panel_hidden_from_share); !r) return r;
  if (auto r = place_panel(panel, prefs.panel_corner); !r) return r;
  return panel.show();
}

boost::asio::awaitable<host::HostResult<void>> show_panel_window_async(core::Context& context) {
  // The lambda holds a reference to the context, which must outlive the awaited call.
  auto show = [&context] { return show_panel_window(context); };
  return on_main_loop(context.host(), std::move(show));
}

// Resizes the panel while holding the edges nearest to the monitor's sides. With the panel at x
// 1492 and 412 wide on a 1920-wide monitor at 0, its centre 1698 is past 960, so the right edge
// stays: a fitted width of 200 gives x 1704, and the edge remains at 1904. Without a monitor the
// top and right edges are kept and no work-area limit applies.
PanelFit fit_panel_geometry(double scale, host::Position position, host::Size size,
                            const std::optional<host::Monitor>& monitor, double width, double height) {
  bool keeps_right = true;
  bool keeps_top = true;
  if (monitor) {
    // Integer halves truncated toward zero; sums in 64 bits so that no 32-bit value overflows.
    const std::int64_t centre_x = std::int64_t{position.x} + size.width / 2;
    const std::int64_t centre_y = std::int64_t{position.y} + size.height / 2;
    keeps_right = centre_x >= std::int64_t{monitor->position.x} + monitor->size.width / 2;
    keeps_top = centre_y < std::int64_t{monitor->position.y} + monitor->size.height / 2;
  }
  // The limits are in unscaled units. The argument order matters for NaN: std::max returns its
  // first argument when the comparison is false, so NaN ends up as the minimum.
  const double w = std::min(412.0, std::max(120.0, width));
  const double h = std::min(600.0, std::max(86.0, height));
  auto saturate = [](std::int64_t v) {
    return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                     std::numeric_limits<std::int32_t>::max()));
  };
  PanelFit fit;
  fit.size = host::Size{base::ts(w * scale), base::ts(h * scale)};
  fit.position.x = keeps_right ? saturate(std::int64_t{position.x} + size.width - fit.size.width) : position.x;
  fit.position.y = keeps_top ? position.y : saturate(std::int64_t{position.y} + size.height - fit.size.height);
  if (monitor) {
    // The fitted panel stays inside the work area of its monitor (a dock or a bar may take part of it).
    const host::Position& work = monitor->work_position;
    fit.position.x = inside_work_area(fit.position.x, work.x, monitor->work_size.width, fit.size.width);
    fit.position.y = inside_work_area(fit.position.y, work.y, monitor->work_size.height, fit.size.height);
  }
  fit.keeps_top = keeps_top;
  return fit;
}

host::HostResult<bool> fit_panel_window(host::Host& host, double width, double height) {
  auto panel = host.window(kPanelLabel);
  // Without a panel the answer is true, the same as for a panel whose top edge is kept.
  if (!panel) return true;
  auto scale = panel->scale_factor();
  if (!scale) return std::unexpected(scale.error());
  auto position = panel->outer_position();
  if (!position) return std::unexpected(position.error());
  auto size = panel->outer_size();
  if (!size) return std::unexpected(size.error());
  auto monitor = panel->current_monitor();
  if (!monitor) return std::unexpected(monitor.error());
  // All values are read before the first change, so the geometry is computed from the old size and
  // position. Setting the size first would alter the edges it must preserve.
  const PanelFit fit = fit_panel_geometry(*scale, *position, *size, *monitor, width, height);
  if (auto r = panel->set_size(fit.size); !r) return std::unexpected(r.error());
  if (auto r = panel->set_position(fit.position); !r) return std::unexpected(r.error());
  return fit.keeps_top;
}

host::HostResult<void> focus_panel_window(core::Context& context, bool focus) {
  ShellState* shell = shell_state(context);
  auto panel = context.host().window(kPanelLabel);
  if (!shell || !panel) return {};
  auto visible = panel->is_visible();
  if (!visible) return std::unexpected(visible.error());
  if (!*visible) return {};
  // The exchange stores the new value and returns the old one, so repeated calls with the same
  // value make no host calls. A hidden panel returns earlier and leaves the flag untouched.
  if (shell->panel_focusable.exchange(focus) == focus) return {};
  if (auto r = panel->set_focusable(focus); !r) return r;
  if (focus) return panel->set_focus();
  return {};
}

void hide_panel_window(core::Context& context) {
  host::Host& host = context.host();
  // Queued even on the main thread: the caller may be running inside the panel's own handlers.
  host.post([&host] {
    if (auto panel = host.window(kPanelLabel)) (void)panel->close();
  });
  // The flag is reset at once, without waiting for the queued close, so a newly created panel
  // starts from the non-focusable state.
  if (ShellState* shell = shell_state(context)) shell->panel_focusable.store(false);
}

void hide_prompt_window(core::Context& context) {
  // Does nothing until the application state and its awareness part exist.
  const auto& state = context.state();
  if (state && state->awareness) awareness::hide_prompt_window(context.host(), *state->awareness);
}

void apply_panel_preferences(core::Context& context, const store::Preferences& before, const store::Preferences& after) {
  bool protection = before.panel_hidden_from_share != after.panel_hidden_from_share;
  bool corner = before.panel_corner != after.panel_corner;
  if (protection || corner) {
    host::Host& host = context.host();
    // The new values are copied into the job because it may run after this function has returned
    // and its preference references are gone. The window is looked up inside the job for the same
    // reason: it may have closed meanwhile.
    run_on_main(host, [&host, protection, corner, hidden = after.panel_hidden_from_share, to = after.panel_corner] {
      auto panel = host.window(kPanelLabel);
      if (!panel) return;
      if (protection) (void)protect(*panel, hidden);
      // A panel already in the target quadrant is not moved, even if it is not exactly at the
      // margin. An unknown corner is nullopt, which differs from every corner, so placement is
      // tried.
      if (corner && panel_corner_of_window(*panel) != to) {
        if (auto r = place_panel(*panel, to); !r)
          base::log::debug(log_targets::shell, "panel: couldn't move to the new corner: {}", r.error().message);
      }
    });
  }
  if (before.panel_shortcuts != after.panel_shortcuts) refresh_shortcuts(context);
}

}  // namespace brunq::shell

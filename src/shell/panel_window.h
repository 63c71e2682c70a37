// The floating live panel: built on demand, placed in the preferred corner of its monitor's work area, fitted
// to its content from its anchor corner, made focusable while a text card needs the keyboard, taken down by
// destroying it. Also hiding the prompt window. Window requests run on the main loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

#include "host/host.h"
#include "store/preferences.h"

namespace brunq::core {
class Context;
}

namespace brunq::shell {

inline constexpr std::string_view kPanelLabel = "panel";

// The panel's attributes at creation: hidden, transparent, undecorated, above, neither focused nor focusable.
host::WindowOptions panel_window_options();

// The margin from the work area's edges in physical pixels: 16 x scale, truncated toward zero, saturated at
// the int32 limits, 0 for NaN.
int panel_margin(double scale_factor);
// The physical position of a window of `outer` size in `corner` of the monitor's work area. 32-bit arithmetic
// (wrapping), then moved inside the work area (a window larger than it starts at its top left).
host::Position panel_position(store::PanelCorner corner, const host::Monitor& monitor, host::Size outer);

// The corner a window lies in, from its centre against its monitor's work-area centre; none when the
// monitor (no fallback to the primary one), position or size cannot be read. A window exactly on a centre
// line counts as right or bottom.
std::optional<store::PanelCorner> panel_corner_of_window(const host::Window& window);

// Moves `panel` into `corner` of its monitor (else the primary monitor); with neither it stays where it is.
// The first failing request is returned. Main thread.
host::HostResult<void> place_panel(host::Window& panel, store::PanelCorner corner);

// Shows the panel. An existing one is only shown; a new one is built hidden, given capture protection from
// the preference, placed in the preferred corner and then shown. The first failure is returned and a panel
// built before it stays, hidden. Main thread.
host::HostResult<void> show_panel_window(core::Context& context);
// The same from a task: runs on the main loop and answers there.
boost::asio::awaitable<host::HostResult<void>> show_panel_window_async(core::Context& context);

// Where a fitted panel goes, in physical pixels, and whether its top edge stays fixed.
struct PanelFit {
  host::Size size;
  host::Position position;
  bool keeps_top = true;
};
// The fitting arithmetic: the anchor from the window's centre against its monitor's centre (integer halves;
// no monitor: top right), the requested logical size clamped to 120-412 x 86-600, then scaled, truncated and
// saturated to 32 bits; with a monitor the position is then moved inside its work area.
PanelFit fit_panel_geometry(double scale, host::Position position, host::Size size,
                            const std::optional<host::Monitor>& monitor, double width, double height);
// Fits the panel to `width` x `height` logical pixels: reads scale, outer position, outer size and monitor in
// that order (the first failure is the answer), sets the size, then the position. No panel: true. Main thread.
host::HostResult<bool> fit_panel_window(host::Host& host, double width, double height);

// Makes the visible panel focusable (and focuses it) or not, swapping the shell's `panel_focusable` flag.
// Nothing when the panel is absent or hidden (the flag untouched), no window request when the flag already
// held `focus`; after a failed request the flag keeps its new value. Main thread.
host::HostResult<void> focus_panel_window(core::Context& context, bool focus);

// Posts the panel's destruction (always queued) and marks the panel as not focusable. Any thread.
void hide_panel_window(core::Context& context);

// Clears the prompt card, then hides (keeps) the prompt window: awareness::hide_prompt_window on the
// shared state's awareness part (none: nothing to hide). Any thread.
void hide_prompt_window(core::Context& context);

// Brings the panel and the shortcuts in line with changed preferences: a new capture-protection value is
// requested again, a new corner moves the panel unless it already lies there, a change of the shortcuts
// switch registers the shortcuts anew. Only fields that differ act; errors are dropped. Any thread.
void apply_panel_preferences(core::Context& context, const store::Preferences& before, const store::Preferences& after);

}  // namespace brunq::shell

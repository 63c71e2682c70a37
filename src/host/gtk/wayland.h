// What a Wayland desktop offers the toolkit (internal to this folder).
#pragma once

namespace brunq::host::gtk {

// Whether the Wayland compositor named by WAYLAND_DISPLAY offers the layer-shell protocol (windows anchored to an
// edge or a corner of an output, above the others, without focus). Asked once over a connection of its own,
// before the toolkit opens its display; false without a compositor.
bool compositor_offers_layer_shell();

}  // namespace brunq::host::gtk

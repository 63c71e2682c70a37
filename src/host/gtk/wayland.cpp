/*
 * Connects briefly to the compositor, looks for one interface among the globals its registry
 * announces, and disconnects.
 */
#include "host/gtk/wayland.h"

#include <wayland-client.h>

#include <cstdlib>
#include <cstring>

namespace brunq::host::gtk {

bool compositor_offers_layer_shell() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return false;
  wl_display* display = wl_display_connect(name);
  if (!display) return false;
  bool offered = false;
  // Static and without captures: the result travels through the user-data pointer to `offered`.
  static const wl_registry_listener listener{
      [](void* found, wl_registry*, uint32_t, const char* interface, uint32_t) {
        if (std::strcmp(interface, "zwlr_layer_shell_v1") == 0) *static_cast<bool*>(found) = true;
      },
      [](void*, wl_registry*, uint32_t) {},
  };
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, &offered);
  // Blocks until the announcements have been dispatched; without it `offered` would still be
  // false.
  wl_display_roundtrip(display);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return offered;
}

}  // namespace brunq::host::gtk

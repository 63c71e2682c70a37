// The kind of desktop session this process runs in, read once from its environment, and the one log line that
// names it with what each facility uses there.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brunq::base {

enum class DisplayServer {
  x11,                     // an X server of its own (DISPLAY, no Wayland)
  wayland_with_xwayland,   // a Wayland compositor with XWayland beside it: X11 clients work, but the X server is
                           // rootless (no root window to read, keys only while an X11 window has the focus)
  wayland_only,            // a Wayland compositor and no X display
  none,                    // no display at all (a console, a service)
};

struct DesktopSession {
  DisplayServer server = DisplayServer::none;
  std::string desktop;  // XDG_CURRENT_DESKTOP ("sway", "GNOME", "KDE"...); empty when unset

  bool wayland() const {
    return server == DisplayServer::wayland_with_xwayland || server == DisplayServer::wayland_only;
  }
  // Whether an X display is at hand (an X server or XWayland).
  bool x_display() const { return server == DisplayServer::x11 || server == DisplayServer::wayland_with_xwayland; }
  bool operator==(const DesktopSession&) const = default;
};

// The session an environment describes: Wayland when WAYLAND_DISPLAY is set or XDG_SESSION_TYPE is "wayland"
// (with XWayland when DISPLAY is set too), else X11 when DISPLAY is set. `env` answers a variable's value, none
// when unset; an empty value counts as unset.
DesktopSession detect_desktop_session(const std::function<std::optional<std::string>(std::string_view)>& env);

// This process's session: its environment read on the first call.
const DesktopSession& desktop_session();

// "X11", "Wayland with XWayland", "Wayland without X11", "no display".
std::string_view display_server_name(DisplayServer server);

// "desktop session: Wayland with XWayland (sway); screenshots: the desktop portal; …": the session and, in
// order, each facility with what it uses there.
std::string describe_desktop_session(const DesktopSession& session,
                                     const std::vector<std::pair<std::string, std::string>>& facilities);

// The path of the Request or Session object (`kind`: "request", "session") that the desktop portal makes for a
// call given `token`, for the caller of bus name `unique_name`: the name without ':' and with '_' for '.'.
std::string portal_object_path(std::string_view kind, std::string_view unique_name, std::string_view token);

}  // namespace brunq::base

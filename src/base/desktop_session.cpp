/*
 * Classifies the session from a few environment variables and turns the result into log text.
 * detect_desktop_session sees variables only through the lookup passed to it, so desktop_session
 * can feed it the real environment while another caller supplies its own. The portal path builder
 * stands apart and is pure string work.
 */
#include "base/desktop_session.h"

#include <algorithm>
#include <cstdlib>

namespace brunq::base {

DesktopSession detect_desktop_session(const std::function<std::optional<std::string>(std::string_view)>& env) {
  auto set = [&](std::string_view name) {
    auto v = env(name);
    return v && !v->empty() ? v : std::nullopt;
  };
  DesktopSession s;
  const bool x = set("DISPLAY").has_value();
  const auto type = set("XDG_SESSION_TYPE");
  // Wayland is tested first because XWayland sets DISPLAY too, so DISPLAY alone would pass for
  // plain X11. XDG_SESSION_TYPE=wayland with DISPLAY=:0 gives wayland_with_xwayland.
  if (set("WAYLAND_DISPLAY") || (type && *type == "wayland"))
    s.server = x ? DisplayServer::wayland_with_xwayland : DisplayServer::wayland_only;
  else if (x)
    s.server = DisplayServer::x11;
  s.desktop = set("XDG_CURRENT_DESKTOP").value_or("");
  return s;
}

const DesktopSession& desktop_session() {
  // Initialised once, even with threads racing here; later changes to the environment go unseen.
  static const DesktopSession session = detect_desktop_session([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  });
  return session;
}

std::string_view display_server_name(DisplayServer server) {
  switch (server) {
    case DisplayServer::x11: return "X11";
    case DisplayServer::wayland_with_xwayland: return "Wayland with XWayland";
    case DisplayServer::wayland_only: return "Wayland without X11";
    case DisplayServer::none: break;
  }
  return "no display";
}

std::string describe_desktop_session(const DesktopSession& session,
                                     const std::vector<std::pair<std::string, std::string>>& facilities) {
  std::string out = "desktop session: ";
  out += display_server_name(session.server);
  if (!session.desktop.empty()) out += " (" + session.desktop + ")";
  for (const auto& [facility, use] : facilities) out += "; " + facility + ": " + use;
  return out;
}

// Kind "request", name ":1.42" and token "t1" give
// "/org/freedesktop/portal/desktop/request/1_42/t1".
std::string portal_object_path(std::string_view kind, std::string_view unique_name, std::string_view token) {
  std::string sender(unique_name.starts_with(':') ? unique_name.substr(1) : unique_name);
  std::replace(sender.begin(), sender.end(), '.', '_');
  return "/org/freedesktop/portal/desktop/" + std::string(kind) + "/" + sender + "/" + std::string(token);
}

}  // namespace brunq::base

// The desktop session read from an environment, and the log line naming it.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/desktop_session.h"

namespace brunq::base {
namespace {

// A Wayland display or session type decides for Wayland, even when DISPLAY is set too; DISPLAY
// then only tells whether XWayland is there. With neither, DISPLAY alone means X11, and a session
// type such as "tty" counts for nothing.
TEST(DesktopSession, TheEnvironmentNamesTheSession) {
  struct Case {
    std::map<std::string, std::string> env;
    DisplayServer server;
  } cases[] = {
      {{{"DISPLAY", ":0"}}, DisplayServer::x11},
      {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, DisplayServer::x11},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":1"}}, DisplayServer::wayland_with_xwayland},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, DisplayServer::wayland_only},
      // A Wayland session whose WAYLAND_DISPLAY did not reach this process (a terminal started over XWayland).
      {{{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":1"}}, DisplayServer::wayland_with_xwayland},
      {{{"XDG_SESSION_TYPE", "wayland"}}, DisplayServer::wayland_only},
      // Empty values count as unset.
      {{{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":0"}}, DisplayServer::x11},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ""}}, DisplayServer::wayland_only},
      {{{"XDG_SESSION_TYPE", "tty"}}, DisplayServer::none},
      {{}, DisplayServer::none},
  };
  for (const auto& c : cases) {
    // The variables come from a lookup function, so the test never touches the real environment. A
    // variable set to "" is returned as an empty string and not as nullopt, which leaves it to the
    // detector to treat both alike.
    auto session = detect_desktop_session([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    });
    EXPECT_EQ(session.server, c.server) << display_server_name(c.server);
  }
}

// Facilities appear in the order given, each after a "; ".
TEST(DesktopSession, TheLogLineNamesTheSessionAndEachFacility) {
  EXPECT_EQ(describe_desktop_session({DisplayServer::wayland_with_xwayland, "sway"},
                                     {{"screenshots", "the desktop portal"}, {"window titles", "the X11 window list"}}),
            "desktop session: Wayland with XWayland (sway); screenshots: the desktop portal; window titles: the X11 "
            "window list");
  // An empty desktop name drops its parentheses, and an empty list leaves no separator behind.
  EXPECT_EQ(describe_desktop_session({DisplayServer::x11, ""}, {}), "desktop session: X11");
}

}  // namespace
}  // namespace brunq::native

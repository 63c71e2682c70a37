// What the tray needs from subsystems that plug in later: the recorder's state and stop flow, the mute and
// listening switches, the live panel. Each module sets its hook from its register function, before setup.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "host/host.h"

namespace brunq::app {
class AppState;
class Backend;
}

namespace brunq::shell {

struct ShellHooks {
  // Whether a recording session runs (meeting or voice note, paused or not). Unset: the recorder's session
  // slot of AppState decides.
  std::function<boost::asio::awaitable<bool>(app::AppState&)> recording_active;
  // The stop-meeting flow as `stop_meeting` runs it; its result is of no interest to the tray.
  std::function<boost::asio::awaitable<void>(app::Backend&)> stop_meeting;
  // Store the switch, tell the pages, refresh the tray.
  std::function<boost::asio::awaitable<void>(app::Backend&, bool)> apply_muted;
  std::function<boost::asio::awaitable<void>(app::Backend&, bool)> apply_paused;
  // Shows (creating when needed) the live panel; main thread.
  std::function<host::HostResult<void>(app::Backend&)> show_panel_window;
};

// A copy of the hooks set so far.
ShellHooks shell_hooks();
// Changes the hooks (a module sets its own member and leaves the others).
void update_shell_hooks(const std::function<void(ShellHooks&)>& change);

// The recording state the tray shows: the hook, else whether the recorder's session slot is filled.
boost::asio::awaitable<bool> recording_active(app::AppState& state);

}  // namespace brunq::shell

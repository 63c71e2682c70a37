// The tray icon "brunq": created once by setup, its menu rebuilt by refresh_tray, its click and menu
// choices handled here. Menus belong to the main thread; snapshots are gathered on the async runtime.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string_view>

#include "host/host.h"
#include "shell/shell_state.h"
#include "shell/tray_menu.h"

namespace brunq::core {
class CommandRegistry;
class Context;
}

namespace brunq::shell {

// Creates the tray icon with the start-up menu and its text. Main thread. An error means the application
// has no tray and start-up fails. The tray's state is the ShellState of the context's AppState.
host::HostResult<void> create_tray(core::Context& context);

// Whether create_tray has succeeded for this context.
bool tray_exists(core::Context& context);

// Rebuilds the menu from the current state: the snapshot is taken on the async runtime, the menu is built
// and set on the main thread. Returns at once; does nothing while there is no tray icon.
void refresh_tray(core::Context& context);

// The current snapshot (locale, signed in, e-mail, recording, paused, muted, version, environment, feed).
boost::asio::awaitable<TrayMenuState> current_tray_state(core::Context& context);

// Pointer events on the icon: releasing the left button shows the main window; everything else is ignored.
void on_tray_icon_event(core::Context& context, const host::TrayEvent& event);
// A menu item was chosen (main thread).
void on_tray_menu_event(core::Context& context, std::string_view id);

// Declares the events the tray, the main window's return and the shortcuts send to the pages.
void declare_shell_events(core::CommandRegistry& registry);

// How long quitting waits for a running meeting to stop.
inline constexpr std::chrono::seconds kQuitStopLimit{20};

// The quit task: stops a running recording (at most `limit`), then asks the host to exit with code 0.
boost::asio::awaitable<void> quit_task(core::Context& context, std::chrono::steady_clock::duration limit = kQuitStopLimit);

}  // namespace brunq::shell

// The shell's share of the shared state: whether the tray icon exists, whether the panel takes focus, and what
// the tray, the windows and the shortcuts do through the commands above the shell. The composition root fills
// the actions in as each of them exists; an unset action means this program has no such part (nothing
// records, nothing to stop or switch).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "host/host.h"
#include "shell/updates.h"

namespace brunq::core {
class Context;
}

namespace brunq::shell {

// The recording as the tray shows it.
struct RecordingSwitches {
  bool recording = false;  // a meeting or a voice note runs, paused or not
  bool paused = false;
  bool muted = false;
};

struct TrayActions {
  std::function<boost::asio::awaitable<RecordingSwitches>(core::Context&)> recording;
  // The stop-meeting flow as `stop_meeting` runs it; its result is of no interest to the tray.
  std::function<boost::asio::awaitable<void>(core::Context&)> stop_meeting;
  // Store the switch, tell the pages, refresh the tray.
  std::function<boost::asio::awaitable<void>(core::Context&, bool)> apply_muted;
  std::function<boost::asio::awaitable<void>(core::Context&, bool)> apply_paused;
};

struct ShellState {
  // Set before setup runs; read from any thread afterwards.
  TrayActions actions;
  std::atomic<bool> tray_created{false};
  // The downloaded, verified release waiting to be installed, and what installs it and starts it (set by the
  // composition root before setup; none: this copy cannot be replaced, or cannot restart).
  UpdateSlot updates;
  std::shared_ptr<host::Installer> installer;
  std::shared_ptr<host::Restarter> restarter;
  // Whether the current panel window accepts focus; a new panel never does.
  std::atomic<bool> panel_focusable{false};
  // The registered global shortcuts and the action each one runs, by accelerator. Main thread only.
  std::map<std::string, std::uint8_t, std::less<>> shortcut_actions;
  // Whether the shortcuts are on (a recording runs with `panel_shortcuts` on), whether or not the desktop took
  // their keys: command-line actions run only then. Main thread only.
  bool shortcuts_on = false;
};

// The running program's shell state; null before the state exists.
ShellState* shell_state(core::Context& context);

// The recording's switches through the `recording` action; all off without one.
boost::asio::awaitable<RecordingSwitches> recording_switches(core::Context& context);

}  // namespace brunq::shell

// The shell's share of the shared state: whether the tray icon exists, and what the tray does through the
// subsystems above the shell. The composition root fills the actions in as each of them exists; an unset
// action means this program has no such part (nothing records, nothing to stop or switch).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>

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
  // Shows (creating when needed) the live panel; main thread.
  std::function<host::HostResult<void>(core::Context&)> show_panel_window;
};

struct ShellState {
  // Set before setup runs; read from any thread afterwards.
  TrayActions actions;
  std::atomic<bool> tray_created{false};
  // The downloaded, verified release waiting to be installed.
  UpdateSlot updates;
};

}  // namespace brunq::shell

// The back end as start-up assembles it, the same for the GTK program and the headless driver: the async
// runtime, the shared state with each subsystem's part, the event sink, the declared commands and their
// dispatcher, the background tasks and the host handlers (setup, window events, navigation guard, deep links,
// second launch, tray).
//
//   auto host = ...;                                  // GtkHost or FakeHost
//   app::Backend backend(*host, {.args = argv});
//   host->run(backend.handlers(), backend.invoke_handler());
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/background_tasks.h"
#include "base/task_clock.h"
#include "core/context.h"
#include "host/bridge.h"
#include "host/host.h"
#include "host/restart.h"
#include "host/update_install.h"

namespace brunq::core {
class CommandRegistry;
class Dispatcher;
}

namespace brunq::app {

struct BackendOptions {
  std::vector<std::string> args;  // the process's command-line arguments, program path first
  unsigned workers = 4;           // async runtime worker threads
  unsigned blocking_threads = 4;  // blocking pool threads
  // The timed tasks' clock; null: the real one. brunq-headless gives a base::ManualClock.
  std::shared_ptr<base::TaskClock> clock;
  // What installs an update and starts the installed program. Null installer: the file this program runs from
  // (host::install_target) is replaced; null restarter: an installed update takes effect at the next start.
  std::shared_ptr<host::Installer> installer;
  std::shared_ptr<host::Restarter> restarter;
};

class Backend : public core::Context {
 public:
  // Builds the configuration, the service client, AppState, the runtime and the command table. Nothing here
  // touches the disk or the network: setup does that when the loop is ready.
  Backend(host::Host& host, BackendOptions options);
  ~Backend() override;

  // The handlers to register with the host before its loop runs.
  host::Handlers handlers();
  // The application-command handler for the host's Bridge.
  host::InvokeHandler invoke_handler();

  // The declared commands (main thread only; register before the first call that needs them).
  core::CommandRegistry& registry() { return *registry_; }
  BackgroundTasks& tasks() { return tasks_; }

  // Setup installs the deep-link handler; links that arrive before are not routed.
  void install_deep_link_handler() { deep_links_ready_.store(true); }
  bool deep_link_handler_installed() const { return deep_links_ready_.load(); }

  // Whether the tray icon can be seen. Without a tray host, the first call logs one info line saying what
  // changes: the main window is minimised, not hidden, so it can always be found again.
  bool tray_reachable();

  // Stops the runtime's threads (the last thing before the process exits).
  void shutdown();

 private:
  BackendOptions options_;
  std::unique_ptr<core::CommandRegistry> registry_;
  std::unique_ptr<core::Dispatcher> dispatcher_;
  BackgroundTasks tasks_;
  std::atomic<bool> deep_links_ready_{false};
  std::atomic<bool> no_tray_noted_{false};
};

}  // namespace brunq::app

// The back end as start-up assembles it, the same for the GTK program and the headless driver: the async
// runtime, the shared state, the event sink, the command dispatcher and the host handlers (setup, window
// events, navigation guard, deep links, second launch).
//
//   auto host = ...;                                  // GtkHost or FakeHost
//   app::Backend backend(*host, {.args = argv});
//   host->run(backend.handlers(), backend.invoke_handler());
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "host/bridge.h"
#include "host/event_sink.h"
#include "host/host.h"

namespace brunq::base {
class Runtime;
}

namespace brunq::app {

class AppState;
class CommandRegistry;
class Dispatcher;

struct BackendOptions {
  std::vector<std::string> args;  // the process's command-line arguments, program path first
  unsigned workers = 4;           // async runtime worker threads
  unsigned blocking_threads = 4;  // blocking pool threads
};

class Backend {
 public:
  // Builds the configuration, the service client (once it exists), AppState, the runtime and the command
  // table. Nothing here touches the disk or the network: setup does that when the loop is ready.
  Backend(host::Host& host, BackendOptions options);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // The handlers to register with the host before its loop runs.
  host::Handlers handlers();
  // The application-command handler for the host's Bridge.
  host::InvokeHandler invoke_handler();

  host::Host& host() { return host_; }
  // The command bodies (main thread only; register before the first call that needs them).
  CommandRegistry& registry() { return *registry_; }
  const std::shared_ptr<AppState>& state() const { return state_; }
  base::Runtime& runtime() { return *runtime_; }
  const std::shared_ptr<host::EventSink>& events() const { return events_; }
  const std::vector<std::string>& args() const { return options_.args; }

  // Setup installs the deep-link handler; links that arrive before are not routed.
  void install_deep_link_handler() { deep_links_ready_.store(true); }
  bool deep_link_handler_installed() const { return deep_links_ready_.load(); }

  // Stops the runtime's threads (the last thing before the process exits).
  void shutdown();

 private:
  host::Host& host_;
  BackendOptions options_;
  std::unique_ptr<base::Runtime> runtime_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<host::EventSink> events_;
  std::unique_ptr<CommandRegistry> registry_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::atomic<bool> deep_links_ready_{false};
};

// The backend of this process, for code that has no handle of its own (command bodies reach the runtime's
// blocking pool and the event sink through it). Set while a Backend lives.
Backend& current_backend();

}  // namespace brunq::app

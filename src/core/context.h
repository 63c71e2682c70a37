// What the back end's subsystems run against: the host, the async runtime, the shared state, the event sink
// and the launch arguments. The composition root owns it; modules take a reference instead of reaching for
// a process-wide object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "host/event_sink.h"
#include "host/host.h"

namespace brunq::core {

class AppState;

class Context {
 public:
  Context(host::Host& host, std::vector<std::string> args) : host_(host), args_(std::move(args)) {}
  virtual ~Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  host::Host& host() { return host_; }
  const std::shared_ptr<AppState>& state() const { return state_; }
  base::Runtime& runtime() { return *runtime_; }
  const std::shared_ptr<host::EventSink>& events() const { return events_; }
  // The process's command-line arguments, program path first.
  const std::vector<std::string>& args() const { return args_; }

 protected:
  host::Host& host_;
  std::vector<std::string> args_;
  std::unique_ptr<base::Runtime> runtime_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<host::EventSink> events_;
};

}  // namespace brunq::core

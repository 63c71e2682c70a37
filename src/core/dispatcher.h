// The command dispatcher: finds a call's command among the registered ones and runs it (the command reads
// its declared arguments and checks the state first): synchronous bodies on the calling (main) thread,
// asynchronous ones as tasks on the runtime. Names the interface knows but this program has no body for
// answer "not available yet".
#pragma once

#include <memory>
#include <optional>

#include "core/command_registry.h"
#include "host/bridge.h"

namespace brunq::base {
class Runtime;
}

namespace brunq::core {

class Dispatcher {
 public:
  Dispatcher(const CommandRegistry& registry, std::shared_ptr<AppState> state, host::Host* host,
             base::Runtime& runtime, Context* context = nullptr);

  // The invoke handler: false (call dropped, reply untouched) when the name is no command; otherwise the
  // answer has been given or a task that gives it has been started.
  bool dispatch(host::Invocation call, host::ReplyFn reply);

 private:
  const CommandRegistry& registry_;
  std::shared_ptr<AppState> state_;
  host::Host* host_;
  base::Runtime& runtime_;
  Context* context_;
};

}  // namespace brunq::core

// The command dispatcher: the 72 application commands, their argument declarations, and how each runs
// (synchronous ones on the main thread, asynchronous ones as tasks on the runtime).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "app/command_registry.h"
#include "host/bridge.h"

namespace brunq::base {
class Runtime;
}

namespace brunq::app {

enum class ArgKind : std::uint8_t { text, optional_text, boolean, number, object, value, text_list };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

struct CommandDef {
  std::string_view name;
  bool async;
  bool state;  // the body gets AppState; the call fails when none is managed
  std::array<ArgSpec, 7> args{};
  std::uint8_t arg_count = 0;

  std::span<const ArgSpec> arguments() const { return {args.data(), arg_count}; }
};

// Exact, case-sensitive lookup by length, then bytes; no allocation. nullptr when no command has the name.
const CommandDef* find_command(std::string_view name);
// The whole table, alphabetical.
std::span<const CommandDef> command_table();

// The answer of a command whose body is not built into this program yet.
json not_available_text(std::string_view name);

class Dispatcher {
 public:
  Dispatcher(const CommandRegistry& registry, std::shared_ptr<AppState> state, host::Host* host,
             base::Runtime& runtime);

  // The invoke handler: false (call dropped, reply untouched) when the name is no command; otherwise the
  // answer has been given or a task that gives it has been started.
  bool dispatch(host::Invocation call, host::ReplyFn reply);

  // Checks the declared arguments in order, then the state: the first failure, or nothing.
  static std::optional<json> check_arguments(const CommandDef& def, const Invocation& call);

 private:
  const CommandRegistry& registry_;
  std::shared_ptr<AppState> state_;
  host::Host* host_;
  base::Runtime& runtime_;
};

}  // namespace brunq::app

// Commands: each module declares its commands beside their bodies (name, sync or async, whether the body
// needs the shared state, the argument struct the body receives) and registers them here; the dispatcher
// looks them up. The events a module emits to the pages are declared here too, so both sides can be checked
// against one list.
//
//   registry.add_async<LocaleArgs>({.name = "set_shown_language", .state = true},
//                                  [](CommandCall call, LocaleArgs args) -> asio::awaitable<CommandResult> {…});
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/coro.h"
#include "core/command_args.h"

namespace brunq::api {
struct ApiError;
}

namespace brunq::core {

using SyncBody = std::function<CommandResult(CommandCall&)>;
using AsyncBody = std::function<boost::asio::awaitable<CommandResult>(CommandCall)>;

struct CommandDecl {
  std::string name;
  bool state = false;  // the body gets AppState; the call fails when none is managed
};

// A registered command. Its bodies take the raw call: they read the declared arguments and check the state
// before the registered body runs.
struct Command {
  CommandDecl decl;
  std::vector<ArgSpec> args;  // from the argument struct, in field order
  bool async = false;
  SyncBody sync;
  AsyncBody async_body;
};

namespace registry_detail {
// Reads the call's arguments, then runs the body with them (a body without arguments gets only the call).
template <class Args, class Body>
CommandResult run_sync(bool needs_state, const Body& body, CommandCall& call) {
  BRUNQ_TRY(Args args, read_call<Args>(call, needs_state));
  if constexpr (std::is_same_v<Args, NoArgs>)
    return body(call);
  else
    return body(call, std::move(args));
}

template <class Args, class Body>
boost::asio::awaitable<CommandResult> run_async(bool needs_state, Body body, CommandCall call) {
  BRUNQ_CO_TRY(Args args, read_call<Args>(call, needs_state));
  if constexpr (std::is_same_v<Args, NoArgs>)
    co_return co_await body(std::move(call));
  else
    co_return co_await body(std::move(call), std::move(args));
}

boost::asio::awaitable<CommandResult> run_listed(bool needs_state, std::vector<ArgSpec> args, AsyncBody body,
                                                 CommandCall call);
}  // namespace registry_detail

// An event the back end sends to the pages, with a short name of its payload's shape.
struct EventDecl {
  std::string name;
  std::string payload;
};

class CommandRegistry {
 public:
  // A later registration under the same name replaces the earlier one. A body takes the call and, when the
  // command has arguments, the filled `Args`: CommandResult(CommandCall&, Args) for a synchronous one,
  // awaitable<CommandResult>(CommandCall, Args) for an asynchronous one.
  template <class Args = NoArgs, class Body>
  void add_sync(CommandDecl decl, Body body) {
    const bool needs_state = decl.state;
    SyncBody run = [needs_state, body = std::move(body)](CommandCall& call) {
      return registry_detail::run_sync<Args>(needs_state, body, call);
    };
    add(Command{std::move(decl), arg_specs<Args>(), false, std::move(run), {}});
  }
  template <class Args = NoArgs, class Body>
  void add_async(CommandDecl decl, Body body) {
    const bool needs_state = decl.state;
    AsyncBody run = [needs_state, body = std::move(body)](CommandCall call) {
      return registry_detail::run_async<Args>(needs_state, body, std::move(call));
    };
    add(Command{std::move(decl), arg_specs<Args>(), true, {}, std::move(run)});
  }
  // A command whose arguments are known only at run time (brunq-headless's test bodies): each declared key is
  // checked by its kind, then the state; the body reads the arguments from the call itself.
  void add_async_listed(CommandDecl decl, std::vector<ArgSpec> args, AsyncBody body);
  void add_event(EventDecl decl);

  // nullptr when no module has registered the name.
  const Command* find(std::string_view name) const;
  // Alphabetical.
  std::vector<const Command*> commands() const;
  std::vector<EventDecl> events() const;

 private:
  void add(Command command);

  std::map<std::string, Command, std::less<>> commands_;
  std::map<std::string, EventDecl, std::less<>> events_;
};

// The names the interface knows whose bodies this program does not have yet: they answer
// "not available yet: <name>". Alphabetical.
const std::vector<std::string_view>& commands_not_built();
bool is_command_not_built(std::string_view name);

// The answer of a command whose body is not built into this program yet.
json not_available_text(std::string_view name);

// The declared commands, the names not built yet and the declared events, as one JSON document:
// {"commands":[{"name","kind":"sync"|"async","state","args":[{"key","type"}]}],"not_built":[…],
//  "events":[{"name","payload"}]}.
json describe(const CommandRegistry& registry);

// The command error object: {"error": code or null, "message", "status"}, members sorted by key (built as a
// generic object), `error` present as null when the error has no code.
ordered_json serialize_api_error(const api::ApiError& error);

}  // namespace brunq::core

/*
 * Keeps commands and events in name-keyed maps and renders them as one JSON document. Registration
 * wraps a body so that argument and state checks run before it; a caller then gets the command
 * through find and invokes the wrapped body. For a name that find does not know,
 * is_command_not_built tells a planned command from an unknown one. Nothing here locks, so
 * registration must not overlap with lookups on another thread.
 */
#include "core/command_registry.h"

#include <fmt/format.h>

#include <algorithm>

#include "api/api_error.h"

namespace brunq::core {

std::string_view arg_kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::text: return "text";
    case ArgKind::optional_text: return "optional_text";
    case ArgKind::boolean: return "boolean";
    case ArgKind::number: return "number";
    case ArgKind::object: return "object";
    case ArgKind::value: return "value";
    case ArgKind::text_list: return "text_list";
    case ArgKind::optional_object: return "optional_object";
    case ArgKind::optional_text_list: return "optional_text_list";
  }
  // Reached only by a value outside the enum. The switch has no default label, so compiler
  // warnings can point out a kind that was added but not named here.
  return "value";
}

namespace registry_detail {
// Takes everything by value so that the coroutine frame owns it; references could dangle once the
// starting lambda or its registry entry is gone.
boost::asio::awaitable<CommandResult> run_listed(bool needs_state, std::vector<ArgSpec> args, AsyncBody body,
                                                 CommandCall call) {
  if (auto failure = check_listed_args(call, args, needs_state)) co_return std::unexpected(std::move(*failure));
  co_return co_await body(std::move(call));
}
}  // namespace registry_detail

void CommandRegistry::add(Command command) {
  std::string name = command.decl.name;
  // Replacing an entry assigns into the existing map node, so a pointer obtained earlier from find
  // stays valid but then shows the new command.
  commands_.insert_or_assign(std::move(name), std::move(command));
}

void CommandRegistry::add_async_listed(CommandDecl decl, std::vector<ArgSpec> args, AsyncBody body) {
  const bool needs_state = decl.state;
  // The list is copied here because the Command below needs it too, for describe. The lambda is no
  // coroutine itself: it hands copies of its captures to run_listed.
  AsyncBody run = [needs_state, args, body = std::move(body)](CommandCall call) -> boost::asio::awaitable<CommandResult> {
    return registry_detail::run_listed(needs_state, args, body, std::move(call));
  };
  add(Command{std::move(decl), std::move(args), true, {}, std::move(run)});
}

void CommandRegistry::add_event(EventDecl decl) {
  std::string name = decl.name;
  events_.insert_or_assign(std::move(name), std::move(decl));
}

const Command* CommandRegistry::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<const Command*> CommandRegistry::commands() const {
  std::vector<const Command*> out;
  out.reserve(commands_.size());
  for (const auto& [name, command] : commands_) out.push_back(&command);
  return out;
}

std::vector<EventDecl> CommandRegistry::events() const {
  std::vector<EventDecl> out;
  for (const auto& [name, decl] : events_) out.push_back(decl);
  return out;
}

const std::vector<std::string_view>& commands_not_built() {
  static const std::vector<std::string_view> kNames = {};
  return kNames;
}

bool is_command_not_built(std::string_view name) {
  const auto& names = commands_not_built();
  // Binary search needs the list in ascending order; a name added out of place could be missed.
  return std::binary_search(names.begin(), names.end(), name);
}

json not_available_text(std::string_view name) { return fmt::format("not available yet: {}", name); }

ordered_json serialize_api_error(const api::ApiError& error) {
  // nlohmann::json keeps its members sorted; the ordered copy keeps that order.
  return ordered_json(api::to_json(error));
}

json describe(const CommandRegistry& registry) {
  json commands = json::array();
  for (const Command* c : registry.commands()) {
    json args = json::array();
    for (const auto& a : c->args) args.push_back({{"key", a.key}, {"type", arg_kind_name(a.kind)}});
    commands.push_back({{"name", c->decl.name}, {"kind", c->async ? "async" : "sync"}, {"state", c->decl.state},
                        {"args", std::move(args)}});
  }
  json not_built = json::array();
  // A name that has since been registered is left out, so it appears only under "commands" even
  // while it is still listed as not built.
  for (auto name : commands_not_built())
    if (!registry.find(name)) not_built.push_back(name);
  json events = json::array();
  for (const auto& e : registry.events()) events.push_back({{"name", e.name}, {"payload", e.payload}});
  return json{{"commands", std::move(commands)}, {"not_built", std::move(not_built)}, {"events", std::move(events)}};
}

}  // namespace brunq::core

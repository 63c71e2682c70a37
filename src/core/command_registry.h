// Commands: each module declares its commands beside their bodies (name, sync or async, whether the body
// needs the shared state, the argument keys and types) and registers them here; the dispatcher looks them
// up. The events a module emits to the pages are declared here too, so both sides can be checked against
// one list.
//
//   registry.add_async({.name = "set_shown_language", .args = {{"locale", ArgKind::text}}, .state = true},
//                      [](Invocation call) -> asio::awaitable<CommandResult> { ... });
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brunq::api {
struct ApiError;
}
namespace brunq::host {
class Host;
}

namespace brunq::core {

class AppState;
class Context;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Success value, or failure value (a JSON string or an ApiError object). Ordered: a record answered here
// reaches the page with its members in the order in which it was built.
using CommandResult = std::expected<ordered_json, ordered_json>;

// One call of a command.
struct Invocation {
  std::string command;
  json args = json::object();  // the call's argument object
  bool bytes_payload = false;  // the call carried raw bytes instead of an object
  std::string window;          // label of the calling window
  std::shared_ptr<AppState> state;  // null when no AppState is managed
  host::Host* host = nullptr;
  Context* context = nullptr;  // null in tests that dispatch without a back end
};

using SyncBody = std::function<CommandResult(Invocation&)>;
using AsyncBody = std::function<boost::asio::awaitable<CommandResult>(Invocation)>;

enum class ArgKind : std::uint8_t {
  text,
  optional_text,
  boolean,
  number,
  object,
  value,
  text_list,
  optional_object,
  optional_text_list,
};

// "text", "optional_text", "boolean", "number", "object", "value", "text_list", "optional_object",
// "optional_text_list".
std::string_view arg_kind_name(ArgKind kind);

struct ArgSpec {
  std::string key;
  ArgKind kind;
};

struct CommandDecl {
  std::string name;
  std::vector<ArgSpec> args = {};  // checked in this order before the body runs
  bool state = false;              // the body gets AppState; the call fails when none is managed
};

struct Command {
  CommandDecl decl;
  bool async = false;
  SyncBody sync;
  AsyncBody async_body;
};

// An event the back end sends to the pages, with a short name of its payload's shape.
struct EventDecl {
  std::string name;
  std::string payload;
};

class CommandRegistry {
 public:
  // A later registration under the same name replaces the earlier one.
  void add_sync(CommandDecl decl, SyncBody body);
  void add_async(CommandDecl decl, AsyncBody body);
  void add_event(EventDecl decl);

  // nullptr when no module has registered the name.
  const Command* find(std::string_view name) const;
  // Alphabetical.
  std::vector<const Command*> commands() const;
  std::vector<EventDecl> events() const;

 private:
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

// Argument extraction: each answers the value or the failure text the caller answers with.
// Missing key / wrong JSON type / byte payload give the invalid-argument text naming key and command.
std::expected<std::string, json> arg_text(const Invocation& call, std::string_view key);
std::expected<std::optional<std::string>, json> arg_optional_text(const Invocation& call, std::string_view key);
std::expected<bool, json> arg_bool(const Invocation& call, std::string_view key);
std::expected<double, json> arg_number(const Invocation& call, std::string_view key);
std::expected<json, json> arg_object(const Invocation& call, std::string_view key);
std::expected<json, json> arg_value(const Invocation& call, std::string_view key);
// An object, or an empty one when the key is absent or null.
std::expected<json, json> arg_optional_object(const Invocation& call, std::string_view key);
std::expected<std::vector<std::string>, json> arg_text_list(const Invocation& call, std::string_view key);
// A list of texts, or an empty one when the key is absent or null.
std::expected<std::vector<std::string>, json> arg_optional_text_list(const Invocation& call, std::string_view key);
// The state-not-managed failure when the call has no AppState.
std::expected<std::shared_ptr<AppState>, json> arg_state(const Invocation& call);

// The command error object: {"error": code or null, "message", "status"}, members sorted by key (built as a
// generic object), `error` present as null when the error has no code.
ordered_json serialize_api_error(const api::ApiError& error);

// The invalid-argument failure text: "invalid argument `<key>` of command `<command>`: <why>".
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view why);
}  // namespace brunq::core

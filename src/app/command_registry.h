// Command bodies by name. Modules register the bodies they own; the dispatcher looks them up.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brunq::host {
class Host;
}

namespace brunq::app {

class AppState;
using json = nlohmann::json;

// Success value, or failure value (a JSON string or an ApiError object).
using CommandResult = std::expected<json, json>;

// One call of a command.
struct Invocation {
  std::string command;
  json args = json::object();  // the call's argument object
  bool bytes_payload = false;  // the call carried raw bytes instead of an object
  std::string window;          // label of the calling window
  std::shared_ptr<AppState> state;  // null when no AppState is managed
  host::Host* host = nullptr;
};

using SyncBody = std::function<CommandResult(Invocation&)>;
using AsyncBody = std::function<boost::asio::awaitable<CommandResult>(Invocation)>;

class CommandRegistry {
 public:
  void add_sync(std::string_view name, SyncBody body) { sync_[std::string(name)] = std::move(body); }
  void add_async(std::string_view name, AsyncBody body) { async_[std::string(name)] = std::move(body); }
  const SyncBody* sync(std::string_view name) const {
    auto it = sync_.find(name);
    return it == sync_.end() ? nullptr : &it->second;
  }
  const AsyncBody* async(std::string_view name) const {
    auto it = async_.find(name);
    return it == async_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, SyncBody, std::less<>> sync_;
  std::map<std::string, AsyncBody, std::less<>> async_;
};

// Argument extraction: each answers the value or the failure text the caller answers with.
// Missing key / wrong JSON type / byte payload give the invalid-argument text naming key and command.
std::expected<std::string, json> arg_text(const Invocation& call, std::string_view key);
std::expected<std::optional<std::string>, json> arg_optional_text(const Invocation& call, std::string_view key);
std::expected<bool, json> arg_bool(const Invocation& call, std::string_view key);
std::expected<double, json> arg_number(const Invocation& call, std::string_view key);
std::expected<json, json> arg_object(const Invocation& call, std::string_view key);
std::expected<json, json> arg_value(const Invocation& call, std::string_view key);
std::expected<std::vector<std::string>, json> arg_text_list(const Invocation& call, std::string_view key);
// The state-not-managed failure when the call has no AppState.
std::expected<std::shared_ptr<AppState>, json> arg_state(const Invocation& call);

// The invalid-argument failure text: "invalid argument `<key>` of command `<command>`: <why>".
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view why);
// How failure texts name a JSON value's type: "null", "boolean", "string", "sequence", "map", "integer",
// "floating point" (else "value").
std::string_view json_type_name(const json& value);
// The wrong-type reason: "invalid type: <json_type_name(value)>, expected <expected>".
std::string invalid_type_text(const json& value, std::string_view expected);

}  // namespace brunq::app

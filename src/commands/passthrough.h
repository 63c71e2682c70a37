// The service passthrough: `web_request` (with the page cache and its offline answers) and `api`, and the rule
// that limits what the pages may ask the service for.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.h"
#include "api/api_error.h"

namespace brunq::core {
class AppState;
class CommandRegistry;
}  // namespace brunq::core
namespace brunq::store {
class Store;
}

namespace brunq::commands {

// The text before the first "?" or "#"; the whole path when it holds neither.
std::string_view route_part(std::string_view path);

// The method and path a page may send: the five methods (compared in ASCII upper case) and a path whose route
// starts with one "/", stays out of "/auth" and holds no "..", neither as sent nor once its percent-escapes are
// decoded, with no backslash, control character or space anywhere. A refusal is status 400 without code:
// "path not allowed: <path>" (checked first) or "method not allowed: <METHOD>".
std::expected<api::Method, api::ApiError> check_api_request(std::string_view method, std::string_view path);

// The stored page of that key marked "offline": true; none when there is no row or it holds no JSON object.
std::optional<nlohmann::json> offline_page(store::Store& store, std::string_view owner, std::string_view workspace,
                                          std::string_view path);

// Whether a meeting removed from this computer during this run occurs anywhere in the path.
bool mentions_removed_meeting(core::AppState& state, std::string_view path);

void register_passthrough_commands(core::CommandRegistry& registry);

}  // namespace brunq::commands

// How failure texts name JSON values: shared by every reader of outside JSON (command arguments, settings).
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace brunq::base {

// "null", "boolean", "string", "sequence", "map", "integer", "floating point" (else "value").
std::string_view json_type_name(const nlohmann::json& value);
// The wrong-type reason: "invalid type: <json_type_name(value)>, expected <expected>".
std::string invalid_type_text(const nlohmann::json& value, std::string_view expected);

// Outside JSON (page messages, driver lines) nests at most this deep: deeper values would exhaust the stack
// of the code that copies, compares or writes them.
inline constexpr int kMaxJsonDepth = 256;

enum class JsonTextError { malformed, too_deep };
// Parses `text` without building anything below `max_depth` levels of arrays and objects.
std::expected<nlohmann::json, JsonTextError> parse_json_text(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace brunq::base

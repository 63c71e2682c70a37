// How failure texts name JSON values: shared by every reader of outside JSON (command arguments, settings).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace brunq::base {

// "null", "boolean", "string", "sequence", "map", "integer", "floating point" (else "value").
std::string_view json_type_name(const nlohmann::json& value);
// The wrong-type reason: "invalid type: <json_type_name(value)>, expected <expected>".
std::string invalid_type_text(const nlohmann::json& value, std::string_view expected);

}  // namespace brunq::base

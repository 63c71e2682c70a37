// Typed reading of provider JSON: null counts as absent, and integers are kept apart from fractions.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace brunq::transcription {

// The object's value under key, or null when the key is absent or its value is null.
const nlohmann::json* present_field(const nlohmann::json& object, std::string_view key);

// The value as a signed 64-bit integer: only a JSON integer within that range. A fraction or an exponent form
// ("1e3", which the reader keeps as a float) and an unsigned value above the signed maximum give none.
std::optional<std::int64_t> exact_i64(const nlohmann::json& value);

}  // namespace brunq::transcription

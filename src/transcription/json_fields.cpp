/*
 * Reads optional and integer values from provider JSON, giving an empty result instead of throwing
 * for values that don't fit.
 */
#include "transcription/json_fields.h"

#include <limits>

namespace brunq::transcription {

const nlohmann::json* present_field(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::int64_t> exact_i64(const nlohmann::json& value) {
  // Must come first: is_number_integer is also true for unsigned values, and the plain conversion
  // below would wrap those above the signed maximum.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace brunq::transcription

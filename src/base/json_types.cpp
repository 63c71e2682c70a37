#include "base/json_types.h"

#include <fmt/format.h>

namespace brunq::base {

std::string_view json_type_name(const nlohmann::json& value) {
  using t = nlohmann::json::value_t;
  switch (value.type()) {
    case t::null: return "null";
    case t::boolean: return "boolean";
    case t::string: return "string";
    case t::array: return "sequence";
    case t::object: return "map";
    case t::number_integer:
    case t::number_unsigned: return "integer";
    case t::number_float: return "floating point";
    default: return "value";
  }
}

std::string invalid_type_text(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_type_name(value), expected);
}

}  // namespace brunq::base

/*
 * Parses outside JSON without exceptions, watching its nesting through the parser's callback, and
 * words type mismatches from the type a value turns out to have.
 */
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

std::expected<nlohmann::json, JsonTextError> parse_json_text(std::string_view text, int max_depth) {
  using json = nlohmann::json;
  bool too_deep = false;
  // The parser keeps its own stack; refusing a container at the limit keeps everything inside it unbuilt.
  json::parser_callback_t cb = [&too_deep, max_depth](int depth, json::parse_event_t event, json&) {
    // Depth counts the enclosing containers, 0 for the outermost: with max_depth 1, "[1]" passes
    // and the inner array of "[[1]]" is refused. Scalars are never refused.
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= max_depth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  json v = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  // Checked first: refusing an inner container drops just that value and parsing goes on, so v may
  // look complete. Text that turns malformed after the refusal still reports too_deep.
  if (too_deep) return std::unexpected(JsonTextError::too_deep);
  if (v.is_discarded()) return std::unexpected(JsonTextError::malformed);
  return v;
}

}  // namespace brunq::base

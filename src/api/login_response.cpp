/*
 * Turns a parsed JSON answer into a LoginResponse, or into a text about a value of the wrong type.
 * The value must be an object; read_member then fills one optional field per call, and describe
 * words the offending value for the message.
 */
#include "api/login_response.h"

#include <fmt/format.h>

#include "base/coro.h"

namespace brunq::api {

namespace {

std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    // dump() keeps the JSON quotes and escapes, so the text abc is described as string "abc".
    case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

// T is bool or std::string. An absent or null member succeeds and leaves `out` unset, so callers
// can't tell the two apart.
template <typename T>
std::expected<void, std::string> read_member(const nlohmann::json& obj, const char* name, std::optional<T>& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return {};
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean())
      return std::unexpected(fmt::format("invalid type: {}, expected a boolean for `{}`", describe(*it), name));
  } else {
    if (!it->is_string())
      return std::unexpected(fmt::format("invalid type: {}, expected a string for `{}`", describe(*it), name));
  }
  out = it->get<T>();
  return {};
}

}  // namespace

std::expected<LoginResponse, std::string> read_login_response(const nlohmann::json& value) {
  if (!value.is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected struct LoginResponse", describe(value)));
  LoginResponse r;
  // The braced list runs every read, in this order, before the loop looks at a result. With
  // {"status": 1, "user_id": 2} the error is about status: "invalid type: integer `1`, expected a
  // string for `status`".
  for (auto step : {read_member(value, "status", r.status), read_member(value, "access_token", r.access_token),
                    read_member(value, "refresh_token", r.refresh_token),
                    read_member(value, "pending_authentication_token", r.pending_authentication_token),
                    read_member(value, "passkey_available", r.passkey_available),
                    read_member(value, "user_id", r.user_id),
                    read_member(value, "organization_id", r.organization_id)}) {
    BRUNQ_TRY_VOID(step);
  }
  return r;
}

}  // namespace brunq::api

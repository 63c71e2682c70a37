// The answer of the session refresh and of every sign-in and workspace-selection call.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>

namespace brunq::api {

// Every member optional; null counts as absent; unknown members are ignored.
struct LoginResponse {
  std::optional<std::string> status;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> pending_authentication_token;
  std::optional<bool> passkey_available;
  std::optional<std::string> user_id;
  std::optional<std::string> organization_id;
};

// Reads an answer value. An answer that is not an object, or a member of the wrong JSON type, gives the
// reader's description of the problem (for example "invalid type: null, expected struct LoginResponse").
std::expected<LoginResponse, std::string> read_login_response(const nlohmann::json& value);

}  // namespace brunq::api

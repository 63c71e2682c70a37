#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brunq::api {

// A text claim ("sub", "sid") read locally from a JWT: the part between the first and the second "." is
// decoded as base64url (trailing "=" allowed and dropped) and parsed as a JSON object; the claim counts only
// when it is a JSON string. None on any failure; the signature is not checked, and nothing is logged.
std::optional<std::string> token_claim(std::string_view token, std::string_view claim);

}  // namespace brunq::api

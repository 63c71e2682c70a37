/*
 * Cuts the payload out of a token, decodes it and looks up one claim, turning each failed step
 * into an empty result.
 */
#include "api/token_claim.h"

#include <nlohmann/json.hpp>

#include "base/encoding.h"

namespace brunq::api {

std::optional<std::string> token_claim(std::string_view token, std::string_view claim) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto payload = token.substr(first + 1);
  if (auto second = payload.find('.'); second != std::string_view::npos) payload = payload.substr(0, second);
  while (payload.ends_with('=')) payload.remove_suffix(1);
  auto bytes = base::base64url_decode(payload);
  if (!bytes) return std::nullopt;
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // ends at the next check.
  auto j = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(claim);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace brunq::api

// The sign-in in the system browser (single sign-on, Apple, Google, passkey) with a PKCE pair (S256), and its
// hand-off: the browser comes back through the "auth" deep link, whose code is exchanged with the kept
// verifier for a session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.h"
#include "api/api_error.h"
#include "api/sign_in_state.h"

namespace brunq::api {

inline constexpr std::string_view kSignedInEvent = "brunq://signed-in";
inline constexpr std::string_view kSignInFailedEvent = "brunq://sign-in-failed";
// The longest link error text handed to the pages, in characters.
inline constexpr std::size_t kMaxLinkErrorChars = 512;

// A fresh pair: the verifier is 32 random bytes as base64url without padding (43 characters), the challenge
// the SHA-256 of the verifier's characters, encoded the same way.
PendingSignIn new_pkce_pair();
std::string pkce_challenge(std::string_view verifier);

// The start page in the browser: "<api>/v1/auth/sso/start", "<api>/v1/auth/{apple,google}/start" or
// "<web app>/auth/app-passkey", with the query email (only when given, as given), client, code_challenge,
// code_challenge_method=S256, lang, each pair form-encoded. An unknown provider (exact, case-sensitive) or a
// text that is no URL fails with status 0.
std::expected<std::string, ApiError> browser_start_url(std::string_view provider, std::string_view api_base_url,
                                                       std::string_view web_app_url, std::string_view locale,
                                                       const std::optional<std::string>& email,
                                                       std::string_view code_challenge);

// Replaces the pending pair. A poisoned slot fails with "poisoned lock: another task failed inside".
std::expected<void, ApiError> keep_pending_sign_in(SignInState& state, PendingSignIn pair);
// Takes the pending pair out, leaving none; a poisoned slot counts as none.
std::optional<PendingSignIn> take_pending_sign_in(SignInState& state);

// What an "auth" link carries: its error text, else its code.
struct HandoffInput {
  enum class Kind { code, error };
  Kind kind = Kind::code;
  std::string text;
};

// The event a hand-off ends with.
struct HandoffEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

// Takes the pending pair first, whatever follows. An error link ends in kSignInFailedEvent {"error": its text
// (valid UTF-8, at most kMaxLinkErrorChars characters), "message": null, "status": 0} without a request; a
// code without a pending pair in nothing; a code with one in POST "/auth/handoff" {"code", "code_verifier"}
// without authorization, then finish_sign_in: kSignedInEvent with the status, or kSignInFailedEvent
// {"error": code or null, "message", "status"}.
boost::asio::awaitable<std::optional<HandoffEvent>> sign_in_handoff(ApiClient& client, SignInState& state,
                                                                   HandoffInput input);

}  // namespace brunq::api

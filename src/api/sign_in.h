// The sign-in flows against the service: password, sign-up, e-mail verification, password reset, e-mail code
// and the second factor, and the one place that decides what a sign-in answer stores (finish_sign_in).
//
// E-mail addresses, names and codes are sent with Unicode White_Space trimmed at both ends; passwords and the
// pending authentication token are sent exactly as given. Every request goes through the client's
// send_request; none of them is retried. Nothing here records analytics or emits events: the commands do.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "api/api_client.h"
#include "api/api_error.h"

namespace brunq::api {

// What a sign-in gives the interface: {"status": "authenticated"}, {"status": "mfa_required",
// "pending_authentication_token", "passkey_available"} or {"status": "requires_email_verification"}.
struct SignInStatus {
  enum class Kind { authenticated, mfa_required, requires_email_verification };
  Kind kind = Kind::authenticated;
  std::string pending_authentication_token;  // mfa_required only
  bool passkey_available = false;            // mfa_required only

  bool operator==(const SignInStatus&) const = default;
};

// Members in the order above.
nlohmann::ordered_json to_json(const SignInStatus& status);

using SignInResult = std::expected<SignInStatus, ApiError>;

// "sign-in answered without tokens".
inline constexpr std::string_view kNoTokensMessage = "sign-in answered without tokens";

// Reads a sign-in answer: unreadable -> status 0 with the reader's text; status exactly "mfa_required" or
// "requires_email_verification" -> that status, nothing stored; else both tokens (empty texts count) ->
// stored as the client's session (credential entry, then memory) -> authenticated; else kNoTokensMessage.
boost::asio::awaitable<SignInResult> finish_sign_in(ApiClient& client, nlohmann::json answer);

// POST "/auth/login" {"email", "password"} without authorization (a 401 is never followed by a refresh),
// then finish_sign_in. The e-mail is sent as given.
boost::asio::awaitable<SignInResult> login_with_password(ApiClient& client, std::string email, std::string password);

// login_with_password with the e-mail trimmed.
boost::asio::awaitable<SignInResult> sign_in_password(ApiClient& client, std::string email, std::string password);

// POST "/auth/signup" {"first_name", "last_name", "email", "password"}; only when that succeeded, the
// sign-in with the trimmed e-mail and the same password (the sign-up answer is not read).
boost::asio::awaitable<SignInResult> sign_up(ApiClient& client, std::string first_name, std::string last_name,
                                             std::string email, std::string password);

// POST "/auth/email/verify" {"code"} with the refresh token; null on success. Signed out: the signed-out
// error, nothing sent.
boost::asio::awaitable<ApiResult> verify_email(ApiClient& client, std::string code);
// POST "/auth/email/resend" without a body, with the refresh token; the service's answer as it comes.
boost::asio::awaitable<ApiResult> resend_verification_email(ApiClient& client);
// POST "/auth/forgot-password" {"email"}; null on success.
boost::asio::awaitable<ApiResult> forgot_password(ApiClient& client, std::string email);

// POST "/auth/magic-auth/send" {"email"}; null on success.
boost::asio::awaitable<ApiResult> send_sign_in_code(ApiClient& client, std::string email);
// POST "/auth/magic-auth/verify" {"email", "code"}, then finish_sign_in.
boost::asio::awaitable<SignInResult> verify_sign_in_code(ApiClient& client, std::string email, std::string code);
// POST "/auth/mfa/verify" {"pending_authentication_token", "code"} (the token as given), then finish_sign_in.
boost::asio::awaitable<SignInResult> verify_mfa(ApiClient& client, std::string pending_authentication_token,
                                                std::string code);

// GET "/auth/sso/lookup?email=<form-encoded trimmed e-mail>": true only when the answer is an object whose
// "sso" is the boolean true.
boost::asio::awaitable<std::expected<bool, ApiError>> sso_lookup(ApiClient& client, std::string email);

}  // namespace brunq::api

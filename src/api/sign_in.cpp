/*
 * Each sign-in call builds a JSON body, posts it without authorization and passes a successful
 * answer to finish_sign_in, which either reports a pending step or stores the tokens as the
 * client's session. A failed request ends the flow before that, so the stored session changes only
 * in finish_sign_in. The two e-mail verification calls act for a session that already exists and
 * therefore use the refresh token. The calls keep no state of their own: what one step hands to
 * the next, such as the pending authentication token, travels through the caller.
 */
#include "api/sign_in.h"

#include <optional>
#include <utility>

#include "api/credentials.h"
#include "api/login_response.h"
#include "base/coro.h"
#include "base/encoding.h"
#include "base/text.h"

namespace brunq::api {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Returns an owning copy, so the result does not depend on the lifetime of the text it was cut
// from.
std::string trimmed(std::string_view text) { return std::string(base::trim_white_space(text)); }

// One request without authorization or with the given token; the body is named before the await (g++ 12).
asio::awaitable<ApiResult> post(ApiClient& client, std::string path, std::optional<json> body,
                                AuthMode auth = AuthMode::None) {
  // The path and body live by value in this coroutine's frame, while the client is held by
  // reference and must outlive the await.
  co_return co_await client.send_request(Method::Post, std::move(path), std::move(body), auth, false);
}

// A successful answer becomes null; an error is passed on.
ApiResult discard(ApiResult result) {
  if (!result) return result;
  return json(nullptr);
}

}  // namespace

// ordered_json keeps the members in the order written; plain nlohmann::json sorts its keys and
// would put "passkey_available" first and "status" last.
nlohmann::ordered_json to_json(const SignInStatus& status) {
  switch (status.kind) {
    case SignInStatus::Kind::authenticated: return {{"status", "authenticated"}};
    case SignInStatus::Kind::mfa_required:
      return {{"status", "mfa_required"},
              {"pending_authentication_token", status.pending_authentication_token},
              {"passkey_available", status.passkey_available}};
    case SignInStatus::Kind::requires_email_verification: return {{"status", "requires_email_verification"}};
  }
  // Every enumerator has returned by now; this covers a kind outside the enumeration, so that each
  // path returns a value.
  return {{"status", "authenticated"}};
}

asio::awaitable<SignInResult> finish_sign_in(ApiClient& client, json answer) {
  auto read = read_login_response(answer);
  if (!read) co_return std::unexpected(local_error(std::move(read.error())));
  // Refers into the local result, which stays in the coroutine frame, so it remains valid across
  // the await below.
  LoginResponse& r = *read;
  // The special statuses win over tokens in the same answer, and compare exactly.
  if (r.status == "mfa_required") {
    SignInStatus status;
    status.kind = SignInStatus::Kind::mfa_required;
    // A missing token or passkey flag does not fail the sign-in: the status still goes out, with
    // an empty token or false.
    status.pending_authentication_token = r.pending_authentication_token.value_or("");
    status.passkey_available = r.passkey_available.value_or(false);
    co_return status;
  }
  if (r.status == "requires_email_verification") {
    SignInStatus status;
    status.kind = SignInStatus::Kind::requires_email_verification;
    co_return status;
  }
  // Both tokens are checked before either is moved, so an answer with only one of them leaves the
  // current session as it was.
  if (!r.access_token || !r.refresh_token) co_return std::unexpected(local_error(std::string(kNoTokensMessage)));
  Tokens tokens(std::move(*r.access_token), std::move(*r.refresh_token));
  // Awaited before returning, so the caller sees "authenticated" only after the session has been
  // set.
  co_await set_session(client, std::move(tokens));
  co_return SignInStatus{};
}

asio::awaitable<SignInResult> login_with_password(ApiClient& client, std::string email, std::string password) {
  json body = {{"email", std::move(email)}, {"password", std::move(password)}};
  // A refusal by the service returns from here with its own error; only a successful answer is
  // read for a status or tokens.
  BRUNQ_CO_TRY(json answer, co_await post(client, "/auth/login", std::move(body)));
  co_return co_await finish_sign_in(client, std::move(answer));
}

asio::awaitable<SignInResult> sign_in_password(ApiClient& client, std::string email, std::string password) {
  std::string address = trimmed(email);
  co_return co_await login_with_password(client, std::move(address), std::move(password));
}

asio::awaitable<SignInResult> sign_up(ApiClient& client, std::string first_name, std::string last_name,
                                      std::string email, std::string password) {
  std::string address = trimmed(email);
  // The address and password are copied into this body, not moved, because the login after the
  // sign-up needs both again.
  json body = {{"first_name", trimmed(first_name)},
               {"last_name", trimmed(last_name)},
               {"email", address},
               {"password", password}};
  BRUNQ_CO_TRY_VOID(co_await post(client, "/auth/signup", std::move(body)));
  // The result is that of the login: if it fails, its error comes back although the sign-up itself
  // went through.
  co_return co_await login_with_password(client, std::move(address), std::move(password));
}

asio::awaitable<ApiResult> verify_email(ApiClient& client, std::string code) {
  json body = {{"code", trimmed(code)}};
  co_return discard(co_await post(client, "/auth/email/verify", std::move(body), AuthMode::Refresh));
}

asio::awaitable<ApiResult> resend_verification_email(ApiClient& client) {
  // An empty optional means no body at all; an optional holding a JSON null would be a body.
  std::optional<json> no_body;
  co_return co_await post(client, "/auth/email/resend", std::move(no_body), AuthMode::Refresh);
}

asio::awaitable<ApiResult> forgot_password(ApiClient& client, std::string email) {
  json body = {{"email", trimmed(email)}};
  co_return discard(co_await post(client, "/auth/forgot-password", std::move(body)));
}

asio::awaitable<ApiResult> send_sign_in_code(ApiClient& client, std::string email) {
  json body = {{"email", trimmed(email)}};
  co_return discard(co_await post(client, "/auth/magic-auth/send", std::move(body)));
}

asio::awaitable<SignInResult> verify_sign_in_code(ApiClient& client, std::string email, std::string code) {
  // The address is trimmed just as in send_sign_in_code, so stray spaces around it in either step
  // still lead to the same address.
  json body = {{"email", trimmed(email)}, {"code", trimmed(code)}};
  BRUNQ_CO_TRY(json answer, co_await post(client, "/auth/magic-auth/verify", std::move(body)));
  co_return co_await finish_sign_in(client, std::move(answer));
}

// The token is the one an earlier sign-in returned with its mfa_required status. The answer goes
// through the same reading as a first sign-in, so it may again carry a pending status instead of
// tokens.
asio::awaitable<SignInResult> verify_mfa(ApiClient& client, std::string pending_authentication_token,
                                         std::string code) {
  json body = {{"pending_authentication_token", std::move(pending_authentication_token)}, {"code", trimmed(code)}};
  BRUNQ_CO_TRY(json answer, co_await post(client, "/auth/mfa/verify", std::move(body)));
  co_return co_await finish_sign_in(client, std::move(answer));
}

asio::awaitable<std::expected<bool, ApiError>> sso_lookup(ApiClient& client, std::string email) {
  // Trimmed first, so that outer spaces are not encoded into the query. The encoding matters for a
  // "+" in an address, which form decoding would otherwise read as a space.
  std::string path = "/auth/sso/lookup?email=" + base::form_urlencode(base::trim_white_space(email));
  std::optional<json> no_body;
  BRUNQ_CO_TRY(json answer, co_await client.send_request(Method::Get, std::move(path), std::move(no_body),
                                                         AuthMode::None, false));
  auto sso = answer.is_object() ? answer.find("sso") : answer.end();
  // The type is tested before get<bool>, which throws on other types; an "sso" of 1 or "true"
  // therefore gives false.
  co_return answer.is_object() && sso != answer.end() && sso->is_boolean() && sso->get<bool>();
}

}  // namespace brunq::api

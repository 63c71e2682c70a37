#include "commands/sign_in_commands.h"

#include <utility>

#include "analytics/analytics.h"
#include "api/browser_sign_in.h"
#include "api/sign_in.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "host/host.h"

namespace brunq::commands {

namespace asio = boost::asio;
using namespace core;

namespace {

std::string text(const Invocation& call, const char* key) { return call.args.at(key).get<std::string>(); }

CommandResult sign_in_answer(const api::SignInResult& result) {
  if (!result) return std::unexpected(serialize_api_error(result.error()));
  return api::to_json(*result);
}

CommandResult sign_in_answer(api::ApiResult result) {
  if (!result) return std::unexpected(serialize_api_error(result.error()));
  return ordered_json(std::move(*result));
}

asio::awaitable<CommandResult> browser_sign_in(Invocation call) {
  AppState& state = *call.state;
  const std::string provider = text(call, "provider");
  auto email = arg_optional_text(call, "email").value_or(std::nullopt);
  api::PendingSignIn pair = api::new_pkce_pair();
  auto url = api::browser_start_url(provider, state.api_client->base_url(), state.config.web_app_url,
                                    state.api_client->client_locale(), email, pair.code_challenge);
  if (!url) co_return std::unexpected(serialize_api_error(url.error()));
  analytics::capture_event(state.analytics, "sign_in_started", {{"method", provider}});
  if (auto kept = api::keep_pending_sign_in(state.sign_in, std::move(pair)); !kept)
    co_return std::unexpected(serialize_api_error(kept.error()));
  // The pair stays pending when the browser can't be opened: a link that still arrives can finish it.
  if (!call.host) co_return std::unexpected(serialize_api_error(api::ApiError{"the opener is not available", {}, 0}));
  if (auto opened = call.host->open_url(*url); !opened)
    co_return std::unexpected(serialize_api_error(api::ApiError{opened.error().message, {}, 0}));
  co_return ordered_json(nullptr);
}

}  // namespace

const api::SignInResult& record_sign_in_attempt(AppState& state, std::string_view method,
                                                const api::SignInResult& result) {
  analytics::capture_event(state.analytics, "sign_in_started", {{"method", method}});
  if (!result) analytics::capture_event(state.analytics, "sign_in_failed", {{"method", method}, {"reason", "error"}});
  return result;
}

void register_sign_in_commands(CommandRegistry& registry) {
  constexpr auto T = ArgKind::text;

  registry.add_async({.name = "sign_in_password", .args = {{"email", T}, {"password", T}}, .state = true},
                     [](Invocation call) -> asio::awaitable<CommandResult> {
                       AppState& state = *call.state;
                       std::string email = text(call, "email"), password = text(call, "password");
                       auto result = co_await api::sign_in_password(*state.api_client, std::move(email),
                                                                    std::move(password));
                       co_return sign_in_answer(record_sign_in_attempt(state, "password", result));
                     });

  registry.add_async(
      {.name = "sign_up",
       .args = {{"firstName", T}, {"lastName", T}, {"email", T}, {"password", T}},
       .state = true},
      [](Invocation call) -> asio::awaitable<CommandResult> {
        AppState& state = *call.state;
        std::string first = text(call, "firstName"), last = text(call, "lastName");
        std::string email = text(call, "email"), password = text(call, "password");
        auto result = co_await api::sign_up(*state.api_client, std::move(first), std::move(last), std::move(email),
                                            std::move(password));
        co_return sign_in_answer(record_sign_in_attempt(state, "sign_up", result));
      });

  registry.add_async({.name = "verify_email", .args = {{"code", T}}, .state = true},
                     [](Invocation call) -> asio::awaitable<CommandResult> {
                       std::string code = text(call, "code");
                       co_return sign_in_answer(co_await api::verify_email(*call.state->api_client, std::move(code)));
                     });

  registry.add_async({.name = "resend_verification_email", .state = true},
                     [](Invocation call) -> asio::awaitable<CommandResult> {
                       co_return sign_in_answer(co_await api::resend_verification_email(*call.state->api_client));
                     });

  registry.add_async({.name = "forgot_password", .args = {{"email", T}}, .state = true},
                     [](Invocation call) -> asio::awaitable<CommandResult> {
                       std::string email = text(call, "email");
                       co_return sign_in_answer(
                           co_await api::forgot_password(*call.state->api_client, std::move(email)));
                     });

  registry.add_async({.name = "send_sign_in_code", .args = {{"email", T}}, .state = true},
                     [](Invocation call) -> asio::awaitable<CommandResult> {
                       std::string email = text(call, "email");
                       co_return sign_in_answer(
                           co_await api::send_sign_in_code(*call.state->api_client, std::move(email)));
                     });

  registry.add_async({.name = "verify_sign_in_code", .args = {{"email", T}, {"code", T}}, .state = true},
                     [](Invocation call) -> asio::awaitable<CommandResult> {
                       AppState& state = *call.state;
                       std::string email = text(call, "email"), code = text(call, "code");
                       auto result = co_await api::verify_sign_in_code(*state.api_client, std::move(email),
                                                                       std::move(code));
                       co_return sign_in_answer(record_sign_in_attempt(state, "email_code", result));
                     });

  registry.add_async(
      {.name = "verify_mfa", .args = {{"pendingAuthenticationToken", T}, {"code", T}}, .state = true},
      [](Invocation call) -> asio::awaitable<CommandResult> {
        std::string token = text(call, "pendingAuthenticationToken"), code = text(call, "code");
        co_return sign_in_answer(co_await api::verify_mfa(*call.state->api_client, std::move(token), std::move(code)));
      });

  registry.add_async({.name = "sso_lookup", .args = {{"email", T}}, .state = true},
                     [](Invocation call) -> asio::awaitable<CommandResult> {
                       std::string email = text(call, "email");
                       auto sso = co_await api::sso_lookup(*call.state->api_client, std::move(email));
                       if (!sso) co_return std::unexpected(serialize_api_error(sso.error()));
                       co_return ordered_json(*sso);
                     });

  registry.add_async(
      {.name = "browser_sign_in", .args = {{"provider", T}, {"email", ArgKind::optional_text}}, .state = true},
      browser_sign_in);

  registry.add_event({.name = std::string(api::kSignedInEvent), .payload = "sign_in_status"});
  registry.add_event({.name = std::string(api::kSignInFailedEvent), .payload = "sign_in_failure"});
}

}  // namespace brunq::commands

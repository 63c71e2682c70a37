/*
 * Turns each sign-in command of the interface into a request to the service, and the request's
 * result into the command's answer: JSON on success, a serialized API error otherwise. Most
 * commands are built by `add_sign_in_step`, which ties an argument struct to a request and an
 * analytics method name. When such a command runs, `sign_in_step` awaits the request, passes the
 * result through `recorded` and lets its type pick the `sign_in_answer` overload. The browser
 * sign-in stands apart: it leaves a PKCE pair pending in the shared state and opens an address, so
 * its answer comes before the user has signed in.
 */
#include "commands/sign_in_commands.h"

#include <optional>
#include <string>
#include <tuple>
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

struct SignInEmailArgs {
  std::string email;
  static constexpr auto fields = std::tuple{field("email", &SignInEmailArgs::email)};
};
struct CodeArgs {
  std::string code;
  static constexpr auto fields = std::tuple{field("code", &CodeArgs::code)};
};
struct EmailPasswordArgs {
  std::string email, password;
  static constexpr auto fields =
      std::tuple{field("email", &EmailPasswordArgs::email), field("password", &EmailPasswordArgs::password)};
};
struct SignUpArgs {
  std::string first_name, last_name, email, password;
  static constexpr auto fields =
      std::tuple{field("firstName", &SignUpArgs::first_name), field("lastName", &SignUpArgs::last_name),
                 field("email", &SignUpArgs::email), field("password", &SignUpArgs::password)};
};
struct EmailCodeArgs {
  std::string email, code;
  static constexpr auto fields = std::tuple{field("email", &EmailCodeArgs::email), field("code", &EmailCodeArgs::code)};
};
struct MfaArgs {
  std::string token, code;
  // The interface's name for the token differs from the member's: the text given to `field` is the
  // one the pages use.
  static constexpr auto fields =
      std::tuple{field("pendingAuthenticationToken", &MfaArgs::token), field("code", &MfaArgs::code)};
};
struct BrowserSignInArgs {
  std::string provider;
  std::optional<std::string> email;
  static constexpr auto fields =
      std::tuple{field("provider", &BrowserSignInArgs::provider), field("email", &BrowserSignInArgs::email)};
};

CommandResult sign_in_answer(const api::SignInResult& result) {
  if (!result) return std::unexpected(serialize_api_error(result.error()));
  return api::to_json(*result);
}

// Taken by value because the body moves the JSON out. `sign_in_step` passes a const reference, so
// what is emptied is a copy.
CommandResult sign_in_answer(api::ApiResult result) {
  if (!result) return std::unexpected(serialize_api_error(result.error()));
  return ordered_json(std::move(*result));
}

// The test is on the expected, not on the bool inside: a false from the service is a successful
// answer and becomes JSON false.
CommandResult sign_in_answer(const std::expected<bool, api::ApiError>& result) {
  if (!result) return std::unexpected(serialize_api_error(result.error()));
  return ordered_json(*result);
}

// A sign-in result is recorded for analytics under `method` (none: not recorded); other results never are.
const api::SignInResult& recorded(AppState& state, const char* method, const api::SignInResult& result) {
  // The null check has to come first, since `record_sign_in_attempt` takes a string_view, which
  // must not be built from a null pointer.
  return method ? record_sign_in_attempt(state, method, result) : result;
}
// For a SignInResult both overloads match equally well and the non-template one wins, so this one
// takes the other result types. A method name given with those is ignored.
template <class Result>
const Result& recorded(AppState&, const char*, const Result& result) {
  return result;
}

// One step of signing in: the service request made from the arguments, its answer recorded and given back.
template <class Args, class Request>
asio::awaitable<CommandResult> sign_in_step(CommandCall call, Args args, const char* method, Request request) {
  AppState& state = *call.state;
  // The result needs a name of its own: `recorded` returns a reference to it, which
  // `sign_in_answer` still reads. The arguments and the request are held by value in the
  // coroutine's frame, so they last across this wait.
  auto result = co_await request(*state.api_client, std::move(args));
  co_return sign_in_answer(recorded(state, method, result));
}

// `method` is kept as a bare pointer for as long as the command is registered, so it must be a
// string literal or null.
template <class Args, class Request>
void add_sign_in_step(CommandRegistry& registry, std::string name, const char* method, Request request) {
  // This lambda is no coroutine: it copies its captures into the parameters of `sign_in_step`,
  // whose frame then owns them.
  registry.add_async<Args>({.name = std::move(name), .state = true}, [method, request](CommandCall call, Args args) {
    return sign_in_step(std::move(call), std::move(args), method, request);
  });
}

asio::awaitable<CommandResult> browser_sign_in(CommandCall call, BrowserSignInArgs args) {
  AppState& state = *call.state;
  api::PendingSignIn pair = api::new_pkce_pair();
  // Built while `pair` is still whole, as it is moved away below. Only the challenge goes into the
  // address.
  auto url = api::browser_start_url(args.provider, state.api_client->base_url(), state.config.web_app_url,
                                    state.api_client->client_locale(), args.email, pair.code_challenge);
  if (!url) co_return std::unexpected(serialize_api_error(url.error()));
  // Counted before the pair is kept and the browser opened, so an attempt that fails at either
  // step still counts as started.
  analytics::capture_event(state.analytics, "sign_in_started", {{"method", args.provider}});
  // The pair must be kept before the browser opens, because the returning link needs it and may
  // arrive at any moment after that.
  if (auto kept = api::keep_pending_sign_in(state.sign_in, std::move(pair)); !kept)
    co_return std::unexpected(serialize_api_error(kept.error()));
  // The pair stays pending when the browser can't be opened: a link that still arrives can finish it.
  if (!call.host) co_return std::unexpected(serialize_api_error(api::ApiError{"the opener is not available", {}, 0}));
  if (auto opened = call.host->open_url(*url); !opened)
    co_return std::unexpected(serialize_api_error(api::ApiError{opened.error().message, {}, 0}));
  // Null says that the browser was opened, not that anyone is signed in.
  co_return ordered_json(nullptr);
}

}  // namespace

const api::SignInResult& record_sign_in_attempt(AppState& state, std::string_view method,
                                                const api::SignInResult& result) {
  analytics::capture_event(state.analytics, "sign_in_started", {{"method", method}});
  // A failed attempt gives two events, and the reason is a fixed word: the error's own text stays
  // out of analytics.
  if (!result) analytics::capture_event(state.analytics, "sign_in_failed", {{"method", method}, {"reason", "error"}});
  return result;
}

void register_sign_in_commands(CommandRegistry& registry) {
  using api::ApiClient;
  add_sign_in_step<EmailPasswordArgs>(registry, "sign_in_password", "password", [](ApiClient& c, EmailPasswordArgs a) {
    return api::sign_in_password(c, std::move(a.email), std::move(a.password));
  });
  add_sign_in_step<SignUpArgs>(registry, "sign_up", "sign_up", [](ApiClient& c, SignUpArgs a) {
    return api::sign_up(c, std::move(a.first_name), std::move(a.last_name), std::move(a.email), std::move(a.password));
  });
  // The null method keeps this step out of the sign-in events, whatever its result.
  add_sign_in_step<CodeArgs>(registry, "verify_email", nullptr,
                             [](ApiClient& c, CodeArgs a) { return api::verify_email(c, std::move(a.code)); });
  // Registered directly because it takes no arguments, while `add_sign_in_step` needs an argument
  // type.
  registry.add_async({.name = "resend_verification_email", .state = true},
                     [](CommandCall call) -> asio::awaitable<CommandResult> {
                       co_return sign_in_answer(co_await api::resend_verification_email(*call.state->api_client));
                     });
  add_sign_in_step<SignInEmailArgs>(registry, "forgot_password", nullptr,
                              [](ApiClient& c, SignInEmailArgs a) { return api::forgot_password(c, std::move(a.email)); });
  add_sign_in_step<SignInEmailArgs>(registry, "send_sign_in_code", nullptr,
                              [](ApiClient& c, SignInEmailArgs a) { return api::send_sign_in_code(c, std::move(a.email)); });
  // The e-mail code method is recorded here, when the code is checked, and not when it is sent: a
  // code that is never entered counts as no attempt.
  add_sign_in_step<EmailCodeArgs>(registry, "verify_sign_in_code", "email_code", [](ApiClient& c, EmailCodeArgs a) {
    return api::verify_sign_in_code(c, std::move(a.email), std::move(a.code));
  });
  add_sign_in_step<MfaArgs>(registry, "verify_mfa", nullptr, [](ApiClient& c, MfaArgs a) {
    return api::verify_mfa(c, std::move(a.token), std::move(a.code));
  });
  add_sign_in_step<SignInEmailArgs>(registry, "sso_lookup", nullptr,
                              [](ApiClient& c, SignInEmailArgs a) { return api::sso_lookup(c, std::move(a.email)); });
  registry.add_async<BrowserSignInArgs>({.name = "browser_sign_in", .state = true}, browser_sign_in);

  registry.add_event({.name = std::string(api::kSignedInEvent), .payload = "sign_in_status"});
  registry.add_event({.name = std::string(api::kSignInFailedEvent), .payload = "sign_in_failure"});
}

}  // namespace brunq::commands

/*
 * Lists the active account's workspaces and switches between them by trading the refresh token for
 * a new pair of tokens. switch_workspace wraps select_organization with the recording check before
 * it and the announcement after it, so a direct call to select_organization does neither.
 */
#include "api/workspaces.h"

#include <utility>

#include "api/api_client.h"
#include "api/credentials.h"
#include "api/login_response.h"
#include "base/coro.h"

namespace brunq::api {

asio::awaitable<std::expected<void, ApiError>> select_organization(ApiClient& client, std::string organization_id) {
  nlohmann::json body = nlohmann::json::object();
  body["organization_id"] = std::move(organization_id);
  std::optional<nlohmann::json> sent(std::move(body));
  BRUNQ_CO_TRY(nlohmann::json answer,
               co_await client.send_request(Method::Post, "/auth/select-organization", std::move(sent),
                                            AuthMode::Refresh));
  auto login = read_login_response(answer);
  if (!login) co_return std::unexpected(ApiError{std::move(login.error()), std::nullopt, 0});
  // Checked before anything is moved or stored, so a single token never replaces half of the
  // session. Unlike finish_sign_in, the answer's status is not looked at here.
  if (!login->access_token || !login->refresh_token)
    co_return std::unexpected(ApiError{std::string(kNoTokensForWorkspace), std::nullopt, 0});
  Tokens tokens(std::move(*login->access_token), std::move(*login->refresh_token));
  co_await set_session(client, std::move(tokens));
  co_return std::expected<void, ApiError>{};
}

asio::awaitable<ApiResult> workspaces(const AccountServices& services) {
  co_return co_await services.client->send_request(Method::Get, "/organizations", std::nullopt, AuthMode::Refresh);
}

asio::awaitable<std::expected<void, ApiError>> switch_workspace(const AccountServices& services,
                                                                std::string organization_id) {
  // Comes first because the switch replaces the session's tokens; a refusal returns before any
  // request is made.
  BRUNQ_CO_TRY_VOID(co_await ensure_not_recording(services));
  BRUNQ_CO_TRY_VOID(co_await select_organization(*services.client, std::move(organization_id)));
  announce_account_change(services);
  co_return std::expected<void, ApiError>{};
}

}  // namespace brunq::api

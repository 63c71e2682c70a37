// Workspaces (the service's organizations) of the active account: listing them, and switching the active
// session to another one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "api/account_services.h"
#include "api/api_error.h"

namespace brunq::api {

inline constexpr std::string_view kNoTokensForWorkspace = "the workspace switch answered without tokens";

// POST "/auth/select-organization" {"organization_id"} with the refresh token; the answer's two tokens become
// the session. An answer that is no sign-in answer fails with the reader's text, one without both tokens with
// "the workspace switch answered without tokens" (status 0 both); the old session stays then.
asio::awaitable<std::expected<void, ApiError>> select_organization(ApiClient& client, std::string organization_id);

// GET "/organizations" with the refresh token, answered as it comes.
asio::awaitable<ApiResult> workspaces(const AccountServices& services);

// Refused while recording (409, nothing sent); select_organization, then one announcement. A failure keeps the
// old session and announces nothing.
asio::awaitable<std::expected<void, ApiError>> switch_workspace(const AccountServices& services,
                                                                std::string organization_id);

}  // namespace brunq::api

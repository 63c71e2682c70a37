// Who is signed in, as the service says, with the local bookkeeping kept in order on the way; and signing the
// active account out in favour of the first parked one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>

#include "api/account_services.h"
#include "api/api_error.h"

namespace brunq::api {

// Signed out: null at once while an add is under way, else the first parked account is resumed (none
// resumed: null); these early answers send nothing and leave the tray alone. Signed in: a parked copy of the
// user the refresh token's "sub" names is logged out and the add record dropped; the device link is started;
// GET "/state" answers. Its value is identified (user id, organization id, e-mail when strings) and answered
// unchanged; a "signed_out" error clears the user's cached pages, resets the identity and answers null; any
// other error is answered. The tray is refreshed after each of the three.
asio::awaitable<std::expected<nlohmann::json, ApiError>> account_state(const AccountServices& services);

// logout_session, then resume_parked_account, then the tray: true when a parked account is now active.
asio::awaitable<bool> sign_out(const AccountServices& services);

}  // namespace brunq::api

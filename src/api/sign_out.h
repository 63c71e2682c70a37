// Signing out: one parked account, the active session, or every account of this computer. Local first:
// whatever the service answers, the credentials and records go; failures of the service calls are only logged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "api/account_services.h"

namespace brunq::api {

// Under account_lock(user_id): POST "/auth/logout" with the parked refresh token when the entry holds tokens
// (a failure logs "accounts: logout of a parked account: {error}"), then the entry is deleted and every
// record of the user id leaves "accounts.json". Never fails.
asio::awaitable<void> logout_parked_account(const AccountServices& services, std::string user_id);

// POST "/auth/logout" with the active refresh token (a failure, the signed-out one included, logs
// "logout: {error}"), the session cleared, the active user's cached pages deleted, the identity reset, the
// tray refreshed. Never fails.
asio::awaitable<void> logout_session(const AccountServices& services);

// When signed in with a device key: POST "/auth/device/sign-out-all" (logged as "device: {ended} sessions
// ended" or "device: sign-out-all not done ({status})"); then each parked account of the file, one after the
// other in file order; then the active session; then one announcement. "adding" stays as it was.
asio::awaitable<void> sign_out_all(const AccountServices& services);

// logout_parked_account, remove_account_takes, then the announcement. The active account's id finds no parked
// entry: nothing is sent, its session and its takes stay.
asio::awaitable<void> sign_out_account(const AccountServices& services, std::string user_id);

// The user removed the account from this computer: under account_lock(user_id), so that no upload of its own
// runs meanwhile, its unsent takes go through the `remove_account_takes` effect. Nothing goes while the id is
// the active session's ("sub" of its tokens) or the account is parked again.
asio::awaitable<void> remove_account_takes(const AccountServices& services, std::string user_id);

// The "ended" member of a sign-out-all answer as a signed 64-bit count: 0 when the answer is no object, or the
// member is missing, not an integer or beyond the signed 64-bit range; a negative count is kept.
std::int64_t sessions_ended(const nlohmann::json& answer);

}  // namespace brunq::api

// Parking and restoring sessions on the main client: the active account steps aside without signing out (its
// tokens move to its parked entry, its record to the front of "accounts.json"), and a parked account comes
// back once its token is shown to belong to it. Neither announces anything; the callers do.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "api/account_services.h"
#include "api/api_error.h"

namespace brunq::api {

// The errors made here: status 0, no code.
inline constexpr std::string_view kNoUser = "no user";
inline constexpr std::string_view kSessionGone = "that account's session is gone";
// Followed by ": " and the credential store's own text.
inline constexpr std::string_view kSessionNotStored = "couldn't store the session";
inline constexpr std::string_view kSessionOfSomeoneElse = "that account's session belongs to someone else";
// Followed by ": " and the file's error: "accounts.json" could not be written, and nothing changed.
inline constexpr std::string_view kAccountsNotSaved = "couldn't save the accounts";

// Parks the active account: its user id is "user" → "id" of "/state" (a failed "/state" counts as an answer
// without members), else the access token's "sub"; its tokens (after any refresh "/state" caused) go to
// "parked:<id>", its record replaces any other of that id at the front of the list, and the main client is
// signed out. None when nobody was signed in; "no user" (nothing changed) when no id can be found. When the file
// cannot be written the parked entry is put back as it was and the account stays active: "couldn't save the
// accounts: …".
asio::awaitable<std::expected<std::optional<std::string>, ApiError>> park_current_session(
    const AccountServices& services);

// Makes the parked account's tokens the main client's session, then deletes its records and then its parked
// entry, in that order, so that a stop between two steps leaves the account active or parked, never neither.
// Holds account_lock(user_id) throughout. "that account's session is gone" when the entry holds no tokens,
// "…belongs to someone else" when the access token's "sub" names another user, "couldn't save the accounts: …"
// when the file cannot be written; nothing changes then.
asio::awaitable<std::expected<void, ApiError>> restore_parked_session(const AccountServices& services,
                                                                      std::string user_id);

// Restores the first parked account of the file (only that one). True when it is now active.
asio::awaitable<bool> resume_parked_account(const AccountServices& services);

}  // namespace brunq::api

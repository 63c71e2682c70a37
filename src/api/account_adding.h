// Adding another account around an ordinary sign-in: the active account is parked and the add recorded in
// "accounts.json"; the add ends with the next account state that finds the new session, or is cancelled,
// which brings back the account it began from.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "api/account_services.h"
#include "api/api_error.h"

namespace brunq::api {

// Refused while recording (409). Parks the active account, then drops the first parked account other than
// the one just parked whose e-mail equals `email` byte for byte (its records, then, after the file lock is
// released, its parked entry), records the add {from, email} and announces. The error of the parking ends it
// with nothing changed.
asio::awaitable<std::expected<void, ApiError>> begin_adding_account(const AccountServices& services,
                                                                    std::optional<std::string> email);

// Drops the add and the pending browser sign-in, then restores the account the add began from, or else the
// first parked account of the file, and announces. With nothing to restore it only announces; a failed
// restore answers its error without the announcement.
asio::awaitable<std::expected<void, ApiError>> cancel_adding_account(const AccountServices& services);

}  // namespace brunq::api

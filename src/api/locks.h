// Process-wide locks of the accounts file and of parked accounts.
//
// Lock order where two are held together: a user id's `account_lock` mutex, then `accounts_file_lock`, then the
// store's mutex.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "base/async_mutex.h"

namespace brunq::api {

// Held around every load-change-save of "accounts.json" and of "language.json", and for nothing else: never
// across a wait for the service, the secret store or another task. A plain mutex: a holder that failed inside
// leaves it usable for the next caller.
std::mutex& accounts_file_lock();

// The async mutex of one parked account (the same object for the same user id for the life of the process).
// Held across awaits while restoring, logging out or building a client for that account.
std::shared_ptr<base::AsyncMutex> account_lock(std::string_view user_id);

}  // namespace brunq::api

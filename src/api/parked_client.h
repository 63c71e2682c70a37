// A service client of its own for a parked account (signed in on this computer, not active), for work that
// belongs to that account while another one is active.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/async_mutex.h"

namespace brunq::api {

namespace asio = boost::asio;

class ApiClient;

// The account's lock and its client. Members are destroyed in reverse order: the client goes first, then
// the lock is released.
struct ParkedClient {
  base::OwnedAsyncLock guard;  // account_lock(user id), held
  std::shared_ptr<ApiClient> client;
};

// Takes account_lock(user_id) and keeps it inside the answer. None, with the lock released, when no parked
// account of accounts.json has exactly this user id or its entry "parked:<user id>" holds no tokens. The
// client has the main client's base URL and locale, and the parked entry as its credential entry, so its
// refreshes land there and never in "session". Never fails.
asio::awaitable<std::optional<ParkedClient>> parked_account_client(std::shared_ptr<ApiClient> main,
                                                                   std::string app_id, std::string user_id,
                                                                   std::filesystem::path accounts_file);
asio::awaitable<std::optional<ParkedClient>> parked_account_client(std::shared_ptr<ApiClient> main,
                                                                   std::string app_id, std::string user_id);

// Links the parked account's own session to the device through its parked client, holding its lock while
// the request runs; ends quietly when the account is no longer parked or its tokens are gone.
asio::awaitable<void> link_parked_session_task(std::shared_ptr<ApiClient> main, std::string app_id,
                                               std::string user_id, std::filesystem::path accounts_file);

}  // namespace brunq::api

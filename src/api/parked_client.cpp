/*
 * Builds a separate ApiClient for a parked account and hands it out together with that account's
 * held lock. The order is lock, accounts file, stored tokens, client, session; a missing piece
 * ends with nullopt, and the local guard then lets the lock go. link_parked_session_task is a user
 * of this: it keeps the pair alive across one link request.
 */
#include "api/parked_client.h"

#include <algorithm>
#include <exception>

#include "api/accounts_file.h"
#include "api/api_client.h"
#include "api/credentials.h"
#include "api/device_sessions.h"
#include "api/locks.h"
#include "api/log_targets.h"
#include "base/log.h"

namespace brunq::api {

asio::awaitable<std::optional<ParkedClient>> parked_account_client(std::shared_ptr<ApiClient> main,
                                                                   std::string app_id, std::string user_id,
                                                                   std::filesystem::path accounts_file) {
  auto mutex = account_lock(user_id);
  auto guard = co_await base::lock_owned(std::move(mutex));

  // Read only once the lock is held, so the check below can't go stale through another holder of
  // this account's lock.
  const SavedAccounts saved = load_saved_accounts(accounts_file);
  const bool parked = std::any_of(saved.parked.begin(), saved.parked.end(),
                                  [&](const Parked& p) { return p.user_id == user_id; });
  if (!parked) co_return std::nullopt;

  CredentialEntry entry = parked_entry(app_id, user_id);
  // Only tests that tokens exist, before a client is made; the tokens used are loaded again below.
  if (!co_await load_session_async(entry)) co_return std::nullopt;

  std::shared_ptr<ApiClient> client;
  try {
    // The constructor may throw; that is logged and answered like an account that isn't there.
    client = std::make_shared<ApiClient>(main->base_url(), entry, default_http_options());
  } catch (const std::exception& e) {
    base::log::warn(log_targets::accounts, "accounts: couldn't make a client for a parked account: {}", e.what());
    co_return std::nullopt;
  }
  // The client reads its entry again for its session; nobody else can see it yet.
  auto tokens = co_await load_session_async(entry);
  if (!tokens) co_return std::nullopt;
  {
    // The session's tokens are set under the session's own mutex, whose scope ends before the
    // client is handed out.
    auto lock = co_await client->session().mutex.lock();
    client->session().tokens = std::move(tokens);
  }
  client->set_client_locale(main->client_locale());
  co_return ParkedClient{std::move(guard), std::move(client)};
}

asio::awaitable<std::optional<ParkedClient>> parked_account_client(std::shared_ptr<ApiClient> main,
                                                                   std::string app_id, std::string user_id) {
  co_return co_await parked_account_client(std::move(main), std::move(app_id), std::move(user_id),
                                           accounts_file_path());
}

asio::awaitable<void> link_parked_session_task(std::shared_ptr<ApiClient> main, std::string app_id,
                                               std::string user_id, std::filesystem::path accounts_file) {
  // app_id is copied here because the link call below still needs it.
  auto parked = co_await parked_account_client(std::move(main), app_id, std::move(user_id), std::move(accounts_file));
  if (!parked) co_return;
  (void)co_await link_device_session(*parked->client, std::move(app_id), std::nullopt, false);
  // The client goes before the guard, the same order as when a ParkedClient is destroyed.
  parked->client.reset();
  parked->guard.release();
}

}  // namespace brunq::api

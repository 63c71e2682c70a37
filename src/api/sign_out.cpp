/*
 * Ends sessions at the service and removes what this computer keeps of them. logout_parked_account
 * handles a parked account and logout_session the active one; sign_out_all runs both kinds, while
 * sign_out_account pairs the parked case with the removal of the account's takes. The answers of
 * the service only feed the log and do not steer the local cleanup. The per-account functions take
 * account_lock themselves, one after the other, and their callers do not hold it. Only the two
 * combining functions announce the change, once at their end.
 */
#include "api/sign_out.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "api/accounts_file.h"
#include "api/api_client.h"
#include "api/credentials.h"
#include "api/locks.h"
#include "api/log_targets.h"
#include "api/token_claim.h"
#include "base/async_mutex.h"
#include "base/log.h"

namespace brunq::api {

std::int64_t sessions_ended(const nlohmann::json& answer) {
  if (!answer.is_object()) return 0;
  auto it = answer.find("ended");
  if (it == answer.end()) return 0;
  // nlohmann counts unsigned numbers as integers too, so they are excluded here and get their own
  // range check below.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto n = it->get<std::uint64_t>();
    // 9223372036854775807 is kept, while 9223372036854775808 no longer fits the signed type and
    // gives 0.
    return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(n);
  }
  return 0;
}

asio::awaitable<void> logout_parked_account(const AccountServices& services, std::string user_id) {
  auto mutex = account_lock(user_id);
  // The guard lives until the coroutine ends, so a restore of the same account, which takes the
  // same lock, cannot run between the steps below.
  auto guard = co_await base::lock_owned(std::move(mutex));
  const CredentialEntry entry = parked_entry(services.app_id, user_id);

  if (auto tokens = co_await load_session_async(entry)) {
    std::optional<Tokens> bearer(std::move(*tokens));
    // The parked tokens are passed explicitly, so the request ends the parked account's session
    // and not the client's active one.
    auto answer = co_await services.client->send_once(Method::Post, "/auth/logout", std::nullopt, AuthMode::Refresh,
                                                      false, bearer, std::nullopt);
    if (!answer) base::log::info(log_targets::accounts, "accounts: logout of a parked account: {}", answer.error());
  }
  // The tokens go before the record: a stop between the two leaves a record whose restore fails
  // with kSessionGone.
  co_await delete_credential_async(entry);
  update_saved_accounts(services.accounts_file, [&](SavedAccounts& saved) {
    std::erase_if(saved.parked, [&](const Parked& p) { return p.user_id == user_id; });
  });
}

asio::awaitable<void> logout_session(const AccountServices& services) {
  ApiClient& client = *services.client;
  // Sent before clear_session, because the request needs the refresh token that clearing removes.
  auto answer = co_await client.send_request(Method::Post, "/auth/logout", std::nullopt, AuthMode::Refresh);
  if (!answer) base::log::info(log_targets::auth, "logout: {}", answer.error());
  co_await clear_session(client);
  // The pages go before the identity: the active user id is still the signed-out user's until then.
  if (services.clear_active_user_pages) services.clear_active_user_pages();
  if (services.identify) services.identify(std::nullopt, std::nullopt, std::nullopt);
  refresh_tray(services);
}

asio::awaitable<void> sign_out_all(const AccountServices& services) {
  ApiClient& client = *services.client;
  // This has to come before logout_session, since the request relies on the active session.
  // Without a session or a device key it is skipped and the local sign-out goes on.
  if (co_await client.is_signed_in()) {
    if (auto key = co_await device_key_async(services.app_id)) {
      auto answer = co_await client.send_with_device_key(Method::Post, "/auth/device/sign-out-all", std::nullopt,
                                                         AuthMode::Refresh, std::move(*key), std::nullopt);
      if (answer) base::log::info(log_targets::device, "device: {} sessions ended", sessions_ended(*answer));
      else base::log::info(log_targets::device, "device: sign-out-all not done ({})", answer.error().status);
    }
  }
  // The loop walks this loaded copy, because each logout_parked_account rewrites the list in the
  // file.
  const SavedAccounts saved = load_saved_accounts(services.accounts_file);
  for (const Parked& parked : saved.parked) co_await logout_parked_account(services, parked.user_id);
  co_await logout_session(services);
  announce_account_change(services);
}

asio::awaitable<void> remove_account_takes(const AccountServices& services, std::string user_id) {
  if (!services.remove_account_takes) co_return;
  auto mutex = account_lock(user_id);
  auto guard = co_await base::lock_owned(std::move(mutex));
  if (auto tokens = co_await services.client->session_tokens()) {
    // A match in either token is enough to keep the takes. A claim that cannot be read is an empty
    // optional, which never equals the id.
    if (token_claim(tokens->access_token, "sub") == user_id || token_claim(tokens->refresh_token, "sub") == user_id)
      co_return;
  }
  // Read again under the lock, as the account may have been parked anew since its record was
  // erased.
  const SavedAccounts saved = load_saved_accounts(services.accounts_file);
  if (std::ranges::any_of(saved.parked, [&](const Parked& p) { return p.user_id == user_id; })) co_return;
  co_await services.remove_account_takes(std::move(user_id));
}

asio::awaitable<void> sign_out_account(const AccountServices& services, std::string user_id) {
  // Must come first: while the account's record is still in the file, remove_account_takes would
  // return without removing anything.
  co_await logout_parked_account(services, user_id);
  co_await remove_account_takes(services, std::move(user_id));
  announce_account_change(services);
}

}  // namespace brunq::api

/*
 * Brackets an ordinary sign-in with two steps that share the add record in the accounts file.
 * Beginning parks the active session and stores where the add came from; cancelling takes that
 * record out again and uses it to choose the session to bring back. Both announce the change last,
 * once the file and the sessions are settled.
 */
#include "api/account_adding.h"

#include <algorithm>
#include <utility>

#include "api/accounts_file.h"
#include "api/credentials.h"
#include "api/session_parking.h"
#include "base/coro.h"
#include "base/poisonable.h"

namespace brunq::api {

asio::awaitable<std::expected<void, ApiError>> begin_adding_account(const AccountServices& services,
                                                                    std::optional<std::string> email) {
  BRUNQ_CO_TRY_VOID(co_await ensure_not_recording(services));
  BRUNQ_CO_TRY(std::optional<std::string> from, co_await park_current_session(services));

  std::optional<std::string> duplicate;
  update_saved_accounts(services.accounts_file, [&](SavedAccounts& saved) {
    if (email) {
      auto it = std::find_if(saved.parked.begin(), saved.parked.end(), [&](const Parked& p) {
        // The account just parked is exempt, so adding its own e-mail again does not drop it: with
        // u1 just parked and u1 and u2 sharing the address, u2 is the duplicate.
        return p.email == *email && (!from || p.user_id != *from);
      });
      if (it != saved.parked.end()) {
        duplicate = it->user_id;
        // The id is copied before the erase, because erasing invalidates the iterator it came
        // from.
        std::erase_if(saved.parked, [&](const Parked& p) { return p.user_id == *duplicate; });
      }
    }
    saved.adding = Adding(from, email);
  });
  // Outside the file lock: a secret store that waits (a keyring prompt) must not hold up the file's other
  // writers.
  if (duplicate) co_await delete_credential_async(parked_entry(services.app_id, *duplicate));

  announce_account_change(services);
  co_return std::expected<void, ApiError>{};
}

asio::awaitable<std::expected<void, ApiError>> cancel_adding_account(const AccountServices& services) {
  std::optional<Adding> removed;
  // Taking the record out in the same update that clears it keeps its origin for the choice below.
  update_saved_accounts(services.accounts_file,
                        [&](SavedAccounts& saved) { removed = std::exchange(saved.adding, std::nullopt); });

  if (services.sign_in) {
    auto pending = services.sign_in->pending.lock();
    if (!pending) co_return std::unexpected(ApiError{std::string(base::kPoisonedText), std::nullopt, 0});
    pending->get().reset();
  }

  std::optional<std::string> target;
  if (removed && removed->from) {
    target = removed->from;
  } else {
    // Reached when no add was recorded or it began without an active account; with u1 and u2
    // parked in that order, u1 comes back.
    const SavedAccounts saved = load_saved_accounts(services.accounts_file);
    if (!saved.parked.empty()) target = saved.parked.front().user_id;
  }
  if (target) {
    BRUNQ_CO_TRY_VOID(co_await restore_parked_session(services, std::move(*target)));
  }
  announce_account_change(services);
  co_return std::expected<void, ApiError>{};
}

}  // namespace brunq::api

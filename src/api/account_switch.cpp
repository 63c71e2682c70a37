/*
 * Moves the session to a parked account in a fixed order: refuse while recording, copy the
 * target's record, park the current session, then restore the target, read the state and select
 * the workspace as one step that can fail. An error up to and including the parking leaves by
 * early return. After the parking, success starts the device sessions and announces, while failure
 * runs a rollback that uses the copied record, the tokens still in the session and the user id the
 * parking returned.
 */
#include "api/account_switch.h"

#include <algorithm>
#include <utility>

#include "api/accounts_file.h"
#include "api/api_client.h"
#include "api/credentials.h"
#include "api/session_parking.h"
#include "api/token_claim.h"
#include "api/workspaces.h"
#include "base/coro.h"
#include "base/coroutine_frame_warning.h"

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_BEGIN

namespace brunq::api {

namespace {

using json = nlohmann::json;

// A missing or wrongly typed level counts as a different organization, so an unexpected state
// answer leads to an explicit selection instead of an error.
bool names_organization(const json& state, const std::string& organization_id) {
  if (!state.is_object()) return false;
  auto o = state.find("organization");
  if (o == state.end() || !o->is_object()) return false;
  auto id = o->find("id");
  return id != o->end() && id->is_string() && id->get<std::string>() == organization_id;
}

// Restore, "/state", and the workspace when asked for and not already the state's.
asio::awaitable<std::expected<void, ApiError>> switch_to(const AccountServices& services, std::string user_id,
                                                         std::optional<std::string> organization_id) {
  BRUNQ_CO_TRY_VOID(co_await restore_parked_session(services, std::move(user_id)));
  BRUNQ_CO_TRY(json state, co_await services.client->get_json("/state"));
  if (organization_id && !names_organization(state, *organization_id)) {
    BRUNQ_CO_TRY_VOID(co_await select_organization(*services.client, std::move(*organization_id)));
  }
  co_return std::expected<void, ApiError>{};
}

}  // namespace

asio::awaitable<std::expected<void, ApiError>> switch_account(const AccountServices& services, std::string user_id,
                                                              std::optional<std::string> organization_id) {
  BRUNQ_CO_TRY_VOID(co_await ensure_not_recording(services));

  // Copied before the switch touches the accounts file, so the rollback can put back the whole
  // record, names and organization included. It stays empty when the file lists no such account.
  std::optional<Parked> target_record;
  {
    const SavedAccounts saved = load_saved_accounts(services.accounts_file);
    auto it = std::find_if(saved.parked.begin(), saved.parked.end(),
                           [&](const Parked& p) { return p.user_id == user_id; });
    if (it != saved.parked.end()) target_record = *it;
  }

  BRUNQ_CO_TRY(std::optional<std::string> previous, co_await park_current_session(services));

  // user_id is passed as a copy because the rollback still needs it; organization_id can be moved
  // because nothing reads it afterwards.
  auto switched = co_await switch_to(services, user_id, std::move(organization_id));
  if (switched) {
    if (services.start_device_sessions) services.start_device_sessions(true);
    announce_account_change(services);
    co_return std::expected<void, ApiError>{};
  }

  // Rollback: the target goes back to being parked, the previous account comes back.
  ApiClient& client = *services.client;
  // How far switch_to got decides whose tokens the session holds, if any. The "sub" check keeps
  // another account's tokens out of the target's entry, and this has to run before clear_session
  // ends the session.
  if (auto tokens = co_await client.session_tokens()) {
    if (token_claim(tokens->access_token, "sub") == user_id)
      co_await store_session_async(parked_entry(services.app_id, user_id), *tokens);
  }
  if (target_record) {
    // The lock spans load, check and save, and the block awaits nothing while holding it. The
    // check keeps the list at one entry per user id.
    std::lock_guard g(accounts_file_lock());
    SavedAccounts saved = load_saved_accounts(services.accounts_file);
    const bool listed = std::any_of(saved.parked.begin(), saved.parked.end(),
                                    [&](const Parked& p) { return p.user_id == user_id; });
    if (!listed) {
      saved.parked.push_back(*target_record);
      save_saved_accounts(services.accounts_file, saved);
    }
  }
  co_await clear_session(client);
  if (previous) (void)co_await restore_parked_session(services, *previous);
  announce_account_change(services);
  co_return std::unexpected(std::move(switched.error()));
}

}  // namespace brunq::api

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_END

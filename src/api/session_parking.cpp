#include "api/session_parking.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <utility>
#include <vector>

#include "api/accounts_file.h"
#include "api/api_client.h"
#include "api/credentials.h"
#include "api/locks.h"
#include "api/token_claim.h"
#include "base/async_mutex.h"
#include "base/coroutine_frame_warning.h"

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_BEGIN

namespace brunq::api {

namespace {

using json = nlohmann::json;

ApiError not_stored(std::string_view store_text) {
  return local_error(std::string(kSessionNotStored) + ": " + std::string(store_text));
}

// value[outer][inner] when it is a string.
std::optional<std::string> parked_text_at(const std::optional<json>& value, const char* outer, const char* inner) {
  if (!value || !value->is_object()) return std::nullopt;
  auto o = value->find(outer);
  if (o == value->end() || !o->is_object()) return std::nullopt;
  auto i = o->find(inner);
  if (i == o->end() || !i->is_string()) return std::nullopt;
  return i->get<std::string>();
}

ApiError not_saved(const std::error_code& error) {
  return local_error(std::string(kAccountsNotSaved) + ": " + error.message());
}

void drop_records_of(SavedAccounts& saved, const std::string& user_id) {
  std::erase_if(saved.parked, [&](const Parked& p) { return p.user_id == user_id; });
}

}  // namespace

asio::awaitable<std::expected<std::optional<std::string>, ApiError>> park_current_session(
    const AccountServices& services) {
  ApiClient& client = *services.client;
  if (!co_await client.is_signed_in()) co_return std::nullopt;

  std::optional<json> state;
  if (auto answer = co_await client.get_json("/state")) state = std::move(*answer);

  // The tokens parked are those after any refresh the state request caused; a refused refresh ended them.
  auto tokens = co_await client.session_tokens();
  if (!tokens) co_return std::nullopt;

  auto user_id = parked_text_at(state, "user", "id");
  if (!user_id) user_id = token_claim(tokens->access_token, "sub");
  if (!user_id) co_return std::unexpected(local_error(kNoUser));

  Parked record(*user_id, parked_text_at(state, "user", "email").value_or(""),
                parked_text_at(state, "user", "first_name"), parked_text_at(state, "user", "last_name"),
                parked_text_at(state, "organization", "id"));

  // The parked copy and the file are written before the active one goes: a store or a file that refuses leaves
  // the session as it was.
  const CredentialEntry entry = parked_entry(services.app_id, *user_id);
  std::optional<Tokens> earlier = co_await load_session_async(entry);
  if (auto stored = co_await store_session_async(entry, *tokens); !stored)
    co_return std::unexpected(not_stored(stored.error()));
  auto saved = update_saved_accounts(services.accounts_file, [&](SavedAccounts& accounts) {
    drop_records_of(accounts, *user_id);
    accounts.parked.insert(accounts.parked.begin(), record);
  });
  if (!saved) {
    if (earlier)
      (void)co_await store_session_async(entry, std::move(*earlier));
    else
      co_await delete_credential_async(entry);
    co_return std::unexpected(not_saved(saved.error()));
  }
  co_await clear_session(client);
  co_return user_id;
}

asio::awaitable<std::expected<void, ApiError>> restore_parked_session(const AccountServices& services,
                                                                      std::string user_id) {
  auto mutex = account_lock(user_id);
  auto guard = co_await base::lock_owned(std::move(mutex));
  const CredentialEntry entry = parked_entry(services.app_id, user_id);

  auto tokens = co_await load_session_async(entry);
  if (!tokens) co_return std::unexpected(local_error(kSessionGone));
  if (auto sub = token_claim(tokens->access_token, "sub"); sub && *sub != user_id)
    co_return std::unexpected(local_error(kSessionOfSomeoneElse));

  // The active entry first, then the file, and only then the parked one goes: a stop between any two steps
  // leaves the account active or still parked with its tokens (both at worst), never in neither. A store or a
  // file that refuses puts the active session back as it was and leaves the list untouched.
  std::optional<Tokens> previous = co_await services.client->session_tokens();
  if (auto stored = co_await set_stored_session(*services.client, std::move(*tokens)); !stored)
    co_return std::unexpected(not_stored(stored.error()));
  auto saved = update_saved_accounts(services.accounts_file,
                                     [&](SavedAccounts& accounts) { drop_records_of(accounts, user_id); });
  if (!saved) {
    if (previous)
      co_await set_session(*services.client, std::move(*previous));
    else
      co_await clear_session(*services.client);
    co_return std::unexpected(not_saved(saved.error()));
  }
  co_await delete_credential_async(entry);
  co_return std::expected<void, ApiError>{};
}

asio::awaitable<bool> resume_parked_account(const AccountServices& services) {
  const SavedAccounts saved = load_saved_accounts(services.accounts_file);
  if (saved.parked.empty()) co_return false;
  auto restored = co_await restore_parked_session(services, saved.parked.front().user_id);
  co_return restored.has_value();
}

}  // namespace brunq::api

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_END

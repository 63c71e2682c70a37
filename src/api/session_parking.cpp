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

ApiError local_error(std::string_view message) { return ApiError{std::string(message), std::nullopt, 0}; }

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

// The records of `user_id` with their places in the list, taken out of it.
std::vector<std::pair<std::size_t, Parked>> take_records_of(SavedAccounts& saved, const std::string& user_id) {
  std::vector<std::pair<std::size_t, Parked>> taken;
  for (std::size_t i = 0; i < saved.parked.size(); ++i)
    if (saved.parked[i].user_id == user_id) taken.emplace_back(i, saved.parked[i]);
  drop_records_of(saved, user_id);
  return taken;
}

// Puts records taken out by take_records_of back at their places, unless the account is listed again meanwhile.
void put_records_back(SavedAccounts& saved, const std::vector<std::pair<std::size_t, Parked>>& taken) {
  if (taken.empty()) return;
  const std::string& user_id = taken.front().second.user_id;
  if (std::any_of(saved.parked.begin(), saved.parked.end(), [&](const Parked& p) { return p.user_id == user_id; }))
    return;
  for (const auto& [at, record] : taken)
    saved.parked.insert(saved.parked.begin() + static_cast<std::ptrdiff_t>(std::min(at, saved.parked.size())), record);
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

  // The file first, then the active entry, and only then the parked one goes: a file or a store that refuses
  // leaves both sessions and the list as they were.
  std::vector<std::pair<std::size_t, Parked>> taken;
  auto saved = update_saved_accounts(services.accounts_file,
                                     [&](SavedAccounts& accounts) { taken = take_records_of(accounts, user_id); });
  if (!saved) co_return std::unexpected(not_saved(saved.error()));
  if (auto stored = co_await set_stored_session(*services.client, std::move(*tokens)); !stored) {
    (void)update_saved_accounts(services.accounts_file,
                                [&](SavedAccounts& accounts) { put_records_back(accounts, taken); });
    co_return std::unexpected(not_stored(stored.error()));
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

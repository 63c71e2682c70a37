/*
 * Settles which session is active before asking the service about it. When signed out, a parked
 * account may be resumed first; the refresh token then names the user whose leftover parked copy
 * and add record are cleared. The answer to "/state" drives the application's identity and the
 * tray. Signing out uses the same resume step, after the logout.
 */
#include "api/account_state.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "api/accounts_file.h"
#include "api/api_client.h"
#include "api/locks.h"
#include "api/session_parking.h"
#include "api/sign_out.h"
#include "api/token_claim.h"

namespace brunq::api {

namespace {

using json = nlohmann::json;

// A missing step or a value that is not a string gives none instead of throwing: {"user":{"id":7}}
// has no id here.
std::optional<std::string> text_at(const json& value, const char* outer, const char* inner) {
  if (!value.is_object()) return std::nullopt;
  auto o = value.find(outer);
  if (o == value.end() || !o->is_object()) return std::nullopt;
  auto i = o->find(inner);
  if (i == o->end() || !i->is_string()) return std::nullopt;
  return i->get<std::string>();
}

// The add ends once a session exists. Written only when there was one to drop.
void drop_adding(const std::filesystem::path& file) {
  // The lock spans both load and save, so a change made under it by another writer is not
  // overwritten with older contents.
  std::lock_guard g(accounts_file_lock());
  SavedAccounts saved = load_saved_accounts(file);
  if (!saved.adding) return;
  saved.adding.reset();
  save_saved_accounts(file, saved);
}

}  // namespace

asio::awaitable<std::expected<json, ApiError>> account_state(const AccountServices& services) {
  ApiClient& client = *services.client;
  if (!co_await client.is_signed_in()) {
    // This check must precede the resume, which would otherwise bring a parked account back in the
    // middle of an add.
    if (!adding_account(load_saved_accounts(services.accounts_file)).is_null()) co_return json(nullptr);
    if (!co_await resume_parked_account(services)) co_return json(nullptr);
  }

  if (auto tokens = co_await client.session_tokens()) {
    if (auto sub = token_claim(tokens->refresh_token, "sub")) {
      const SavedAccounts saved = load_saved_accounts(services.accounts_file);
      // A copy exists when someone parks u1 for an add and then signs in as u1 again.
      const bool parked_copy = std::any_of(saved.parked.begin(), saved.parked.end(),
                                           [&](const Parked& p) { return p.user_id == *sub; });
      if (parked_copy) co_await logout_parked_account(services, *sub);
      drop_adding(services.accounts_file);
    }
  }

  if (services.start_device_sessions) services.start_device_sessions(false);

  auto state = co_await client.get_json("/state");
  if (state) {
    if (services.identify)
      services.identify(text_at(*state, "user", "id"), text_at(*state, "organization", "id"),
                        text_at(*state, "user", "email"));
    refresh_tray(services);
    co_return std::move(*state);
  }
  if (state.error().error == "signed_out") {
    // The pages go first: they are found by the active user id, which the identify call below
    // resets.
    if (services.clear_active_user_pages) services.clear_active_user_pages();
    if (services.identify) services.identify(std::nullopt, std::nullopt, std::nullopt);
    refresh_tray(services);
    co_return json(nullptr);
  }
  refresh_tray(services);
  co_return std::unexpected(std::move(state.error()));
}

asio::awaitable<bool> sign_out(const AccountServices& services) {
  co_await logout_session(services);
  const bool resumed = co_await resume_parked_account(services);
  refresh_tray(services);
  co_return resumed;
}

}  // namespace brunq::api

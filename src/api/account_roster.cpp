#include "api/account_roster.h"

#include <map>
#include <optional>
#include <utility>

#include "api/accounts_file.h"
#include "api/api_client.h"
#include "api/credentials.h"
#include "api/device_sessions.h"
#include "api/token_claim.h"

namespace brunq::api {

namespace {

using json = nlohmann::json;

enum class Lookup { listed, unsupported, unavailable };

// value[outer][inner], or null when a step is missing or not an object.
json member(const json& value, const char* outer, const char* inner) {
  auto o = value.find(outer);
  if (o == value.end() || !o->is_object()) return nullptr;
  auto i = o->find(inner);
  return i == o->end() ? json(nullptr) : *i;
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// Session id -> the first element that names it. Anything but an object with an "accounts" array gives none.
std::map<std::string, json> device_sessions_by_id(const json& answer) {
  std::map<std::string, json> by_id;
  if (!answer.is_object()) return by_id;
  auto list = answer.find("accounts");
  if (list == answer.end() || !list->is_array()) return by_id;
  for (const json& element : *list) {
    if (!element.is_object()) continue;
    auto id = element.find("session_id");
    if (id == element.end() || !id->is_string()) continue;
    by_id.emplace(id->get<std::string>(), element);  // the first one wins
  }
  return by_id;
}

asio::awaitable<ApiResult> device_accounts(ApiClient& client, std::string key) {
  co_return co_await client.send_with_device_key(Method::Get, "/auth/device/accounts", std::nullopt,
                                                 AuthMode::Access, std::move(key), std::nullopt);
}

}  // namespace

asio::awaitable<std::expected<json, ApiError>> account_roster(RosterSources sources) {
  ApiClient& client = *sources.client;
  json accounts = json::array();

  if (co_await client.is_signed_in()) {
    auto state = co_await client.get_json("/state");
    if (!state) co_return std::unexpected(std::move(state.error()));
    auto organizations = co_await client.send_request(Method::Get, "/organizations", std::nullopt, AuthMode::Refresh);
    json account = json::object();
    account["user_id"] = member(*state, "user", "id");
    account["email"] = member(*state, "user", "email");
    account["first_name"] = member(*state, "user", "first_name");
    account["last_name"] = member(*state, "user", "last_name");
    account["organization_id"] = member(*state, "organization", "id");
    account["active"] = true;
    account["signed_in"] = true;
    account["organizations"] = organizations ? std::move(*organizations) : json::array();
    accounts.push_back(std::move(account));
  }

  const SavedAccounts saved = load_saved_accounts(sources.accounts_file);

  Lookup lookup = Lookup::unavailable;
  std::map<std::string, json> by_session;
  if (!saved.parked.empty() && co_await client.is_signed_in()) {
    if (auto key = co_await device_key_async(sources.app_id)) {
      auto answer = co_await device_accounts(client, *key);
      if (!answer && answer.error().status == 403) {
        (void)co_await link_device_session(client, sources.app_id, std::nullopt, false);
        answer = co_await device_accounts(client, *key);
      }
      if (answer) {
        lookup = Lookup::listed;
        by_session = device_sessions_by_id(*answer);
      } else if (answer.error().status == 404) {
        lookup = Lookup::unsupported;
      }
    }
  }

  for (const Parked& parked : saved.parked) {
    auto tokens = co_await load_session_async(parked_entry(sources.app_id, parked.user_id));
    std::optional<json> device;
    if (tokens && lookup == Lookup::listed) {
      if (auto sid = token_claim(tokens->refresh_token, "sid")) {
        if (auto it = by_session.find(*sid); it != by_session.end()) device = it->second;
      }
    }

    bool signed_in = false;
    json organizations = json::array();
    if (device) {
      auto flag = device->find("signed_in");
      signed_in = !(flag != device->end() && flag->is_boolean() && !flag->get<bool>());
      auto orgs = device->find("organizations");
      organizations = orgs == device->end() ? json(nullptr) : *orgs;
    } else if (tokens) {
      auto answer = co_await client.send_once(Method::Get, "/organizations", std::nullopt, AuthMode::Refresh, false,
                                              tokens, std::nullopt);
      if (answer) {
        signed_in = true;
        organizations = std::move(*answer);
        if (lookup != Lookup::unsupported && sources.spawn_link) sources.spawn_link(parked.user_id);
      } else {
        signed_in = answer.error().status != 401;
      }
    }

    json account = json::object();
    account["user_id"] = parked.user_id;
    account["email"] = parked.email;
    account["first_name"] = optional_text(parked.first_name);
    account["last_name"] = optional_text(parked.last_name);
    account["organization_id"] = optional_text(parked.organization_id);
    account["active"] = false;
    account["signed_in"] = signed_in;
    account["organizations"] = std::move(organizations);
    accounts.push_back(std::move(account));
  }

  json roster = json::object();
  roster["accounts"] = std::move(accounts);
  roster["add_account_unavailable_reason"] = nullptr;
  roster["adding_account"] = saved.adding.has_value();
  roster["can_add_account"] = !sources.recording;
  co_return roster;
}

}  // namespace brunq::api

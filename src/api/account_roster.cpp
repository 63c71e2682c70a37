#include "api/account_roster.h"

#include <map>
#include <optional>
#include <utility>

#include "api/accounts_file.h"
#include "api/api_client.h"
#include "api/credentials.h"
#include "api/device_sessions.h"
#include "api/token_claim.h"
#include "base/coro.h"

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

// The signed-in account from "/state", with its workspaces (an empty list when those cannot be read).
asio::awaitable<std::expected<json, ApiError>> active_account(ApiClient& client) {
  BRUNQ_CO_TRY(json state, co_await client.get_json("/state"));
  auto organizations = co_await client.send_request(Method::Get, "/organizations", std::nullopt, AuthMode::Refresh);
  json account = json::object();
  account["user_id"] = member(state, "user", "id");
  account["email"] = member(state, "user", "email");
  account["first_name"] = member(state, "user", "first_name");
  account["last_name"] = member(state, "user", "last_name");
  account["organization_id"] = member(state, "organization", "id");
  account["active"] = true;
  account["signed_in"] = true;
  account["organizations"] = organizations ? std::move(*organizations) : json::array();
  co_return account;
}

// What the device's list of linked sessions says about the parked accounts.
struct DeviceSessions {
  Lookup lookup = Lookup::unavailable;
  std::map<std::string, json> by_session;
};

// Asks the service for the device's linked sessions while signed in. A refusal (403) links this device's
// session once and asks again; a 404 means the service keeps no such list.
asio::awaitable<DeviceSessions> device_sessions(ApiClient& client, const std::string& app_id) {
  DeviceSessions sessions;
  if (!co_await client.is_signed_in()) co_return sessions;
  auto key = co_await device_key_async(app_id);
  if (!key) co_return sessions;
  auto answer = co_await device_accounts(client, *key);
  if (!answer && answer.error().status == 403) {
    (void)co_await link_device_session(client, app_id, std::nullopt, false);
    answer = co_await device_accounts(client, *key);
  }
  if (answer) {
    sessions.lookup = Lookup::listed;
    sessions.by_session = device_sessions_by_id(*answer);
  } else if (answer.error().status == 404) {
    sessions.lookup = Lookup::unsupported;
  }
  co_return sessions;
}

// A parked account as the device's list describes its session, or else as its own tokens find it: alive
// unless the service answers 401, with the workspaces it lists. A session found alive that way but missing
// from a list the service keeps gets linked in the background.
asio::awaitable<json> parked_account(const RosterSources& sources, const Parked& parked,
                                     const DeviceSessions& sessions) {
  auto tokens = co_await load_session_async(parked_entry(sources.app_id, parked.user_id));
  std::optional<json> device;
  if (tokens && sessions.lookup == Lookup::listed) {
    if (auto sid = token_claim(tokens->refresh_token, "sid")) {
      if (auto it = sessions.by_session.find(*sid); it != sessions.by_session.end()) device = it->second;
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
    auto answer = co_await sources.client->send_once(Method::Get, "/organizations", std::nullopt, AuthMode::Refresh,
                                                     false, tokens, std::nullopt);
    if (answer) {
      signed_in = true;
      organizations = std::move(*answer);
      if (sessions.lookup != Lookup::unsupported && sources.spawn_link) sources.spawn_link(parked.user_id);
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
  co_return account;
}

}  // namespace

asio::awaitable<std::expected<json, ApiError>> account_roster(RosterSources sources) {
  ApiClient& client = *sources.client;
  json accounts = json::array();
  if (co_await client.is_signed_in()) {
    BRUNQ_CO_TRY(json active, co_await active_account(client));
    accounts.push_back(std::move(active));
  }

  const SavedAccounts saved = load_saved_accounts(sources.accounts_file);
  DeviceSessions sessions;
  if (!saved.parked.empty()) sessions = co_await device_sessions(client, sources.app_id);
  for (const Parked& parked : saved.parked) {
    json account = co_await parked_account(sources, parked, sessions);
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

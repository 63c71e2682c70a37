// The account roster: the active account and every parked one, with their workspaces and whether each
// session is still alive, described from the device's list of linked sessions where the service has one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "api/api_error.h"

namespace brunq::api {

namespace asio = boost::asio;

class ApiClient;

struct RosterSources {
  std::shared_ptr<ApiClient> client;  // the active account's client
  std::string app_id;                 // the secret store's service name
  std::filesystem::path accounts_file;
  bool recording = false;  // a recording runs: no account may be added now
  // Starts the background link of a parked account's session (the caller does not wait for it).
  std::function<void(const std::string& user_id)> spawn_link;
};

// {"accounts":[…],"add_account_unavailable_reason":null,"adding_account":…,"can_add_account":…}, each
// account {"active","email","first_name","last_name","organization_id","organizations","signed_in",
// "user_id"}: keys in ascending byte order. Requests go out one at a time. Fails only with the error of the
// active account's "/state".
asio::awaitable<std::expected<nlohmann::json, ApiError>> account_roster(RosterSources sources);

}  // namespace brunq::api

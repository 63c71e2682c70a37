// What the account operations (parking, restoring, signing out, adding, switching) work on: the main service
// client, the secret store's service name and the accounts file, plus the effects that belong to the layers
// above this one (the recorder, the event to the pages, the tray, the analytics identity, the page cache),
// which the commands supply. An unset effect does nothing (a recording then never runs).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/api_error.h"
#include "api/sign_in_state.h"

namespace brunq::api {

namespace asio = boost::asio;

class ApiClient;

struct AccountServices {
  std::shared_ptr<ApiClient> client;  // the main client: the active account's session
  std::string app_id;                 // the secret store's service name
  std::filesystem::path accounts_file;
  SignInState* sign_in = nullptr;  // its pending browser sign-in is dropped when an add is cancelled

  // Whether a recording session exists.
  std::function<asio::awaitable<bool>()> recording;
  // "brunq://account-changed" to every window, the tray, the upload task's wake-up.
  std::function<void()> announce;
  std::function<void()> refresh_tray;
  // The active user as the application records it (user id, organization id, e-mail); all none on sign-out.
  std::function<void(const std::optional<std::string>&, const std::optional<std::string>&,
                     const std::optional<std::string>&)>
      identify;
  // Deletes the cached pages of the active user id, when there is a library and a user id.
  std::function<void()> clear_active_user_pages;
  // Removes the unsent takes of an account the user removed from this computer, unless it is the active one.
  std::function<asio::awaitable<void>(std::string user_id)> remove_account_takes;
  // Starts the background link of the active session to this device (not awaited).
  std::function<void(bool switched)> start_device_sessions;
};

// The 409 "recording"/"recording" error while a recording session exists.
asio::awaitable<std::expected<void, ApiError>> ensure_not_recording(const AccountServices& services);

// Runs one of the effects when it is set.
void announce_account_change(const AccountServices& services);
void refresh_tray(const AccountServices& services);

}  // namespace brunq::api

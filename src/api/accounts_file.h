// "accounts.json": the accounts parked on this computer and the account being added.
//
// Read strictly per value and leniently per key: unknown keys are skipped, while a wrong type, a repeated key,
// a missing required key or anything after the value makes the whole file read as the empty record. Written
// whole as compact JSON through a temporary file renamed over the old one.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "api/locks.h"

namespace brunq::api {

// One parked account: signed in, not active. Its tokens are in the entry parked_entry(user_id).
// Constructors instead of aggregates, for the reason given in credentials.h.
struct Parked {
  Parked() = default;
  Parked(std::string user_id_, std::string email_, std::optional<std::string> first_name_ = std::nullopt,
         std::optional<std::string> last_name_ = std::nullopt,
         std::optional<std::string> organization_id_ = std::nullopt)
      : user_id(std::move(user_id_)),
        email(std::move(email_)),
        first_name(std::move(first_name_)),
        last_name(std::move(last_name_)),
        organization_id(std::move(organization_id_)) {}
  std::string user_id;
  std::string email;  // empty when the service gave none at parking time
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> organization_id;  // the workspace active when it was parked
  bool operator==(const Parked&) const = default;
};

// The account being added.
struct Adding {
  Adding() = default;
  Adding(std::optional<std::string> from_, std::optional<std::string> email_)
      : from(std::move(from_)), email(std::move(email_)) {}
  std::optional<std::string> from;   // user id parked when the add began; none when nobody was signed in
  std::optional<std::string> email;  // the address the user gave for the new account
  bool operator==(const Adding&) const = default;
};

struct SavedAccounts {
  SavedAccounts() = default;
  SavedAccounts(std::vector<Parked> parked_, std::optional<Adding> adding_)
      : parked(std::move(parked_)), adding(std::move(adding_)) {}
  std::vector<Parked> parked;    // most recently parked first; at most one entry per user id
  std::optional<Adding> adding;  // none: no add in progress
  bool operator==(const SavedAccounts&) const = default;
};

// The application data folder joined with "accounts.json".
std::filesystem::path accounts_file_path();

// The written form, e.g. {"parked":[],"adding":null} for the empty record.
std::string saved_accounts_to_json(const SavedAccounts& accounts);
// The record the text holds, or none when it is not a valid accounts file.
std::optional<SavedAccounts> saved_accounts_from_json(std::string_view text);

// The file's record; the empty record when the file is missing or not usable. Never fails, logs nothing.
SavedAccounts load_saved_accounts();
SavedAccounts load_saved_accounts(const std::filesystem::path& file);
// Writes the record (creating the folder). Answers the file's error when it could not be written; the file then
// holds what it held before. Callers whose change must not be lost (parking, restoring) act on it.
std::expected<void, std::error_code> save_saved_accounts(const SavedAccounts& accounts);
std::expected<void, std::error_code> save_saved_accounts(const std::filesystem::path& file,
                                                         const SavedAccounts& accounts);

// Takes accounts_file_lock, loads, lets `change` edit the record, saves, releases the lock, and answers the
// save's result. `change` must not wait for anything (no service call, no secret-store call).
std::expected<void, std::error_code> update_saved_accounts(const std::function<void(SavedAccounts&)>& change);
std::expected<void, std::error_code> update_saved_accounts(const std::filesystem::path& file,
                                                           const std::function<void(SavedAccounts&)>& change);

// The `adding_account` command's answer: null when no add is in progress, else
// {"email": the address being added or null, "return_email": the e-mail of the parked account the add began
// from, or null}. Reads the file without accounts_file_lock.
nlohmann::json adding_account();
nlohmann::json adding_account(const SavedAccounts& accounts);

}  // namespace brunq::api

// Session tokens and the device key in the desktop's secret store (the Secret Service through libsecret).
//
// Entries are named by the application identifier (the service) and an entry name (the user): "session" for
// the active account, "parked:<user id>" for a parked account, "device-key" for this installation's key.
// Nothing here ever falls back to a file on disk.
//
// The plain functions block on the secret store (a D-Bus round trip, possibly a keyring prompt): call them
// from plain threads or the blocking pool. Coroutines use the awaitable forms, which run the store call on the
// blocking executor (see set_blocking_executor) and resume on the caller's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/async_mutex.h"

namespace brunq::api {

namespace asio = boost::asio;

inline constexpr std::string_view kSessionEntryName = "session";
inline constexpr std::string_view kDeviceKeyEntryName = "device-key";
inline constexpr std::string_view kParkedEntryPrefix = "parked:";

// The records here have constructors instead of being aggregates: g++ 12 destroys a braced aggregate
// temporary twice when it is an argument inside a co_await expression (`co_await f(Tokens{a, b})`).

// One secret-store entry: the service name (always the application identifier) and the entry name.
struct CredentialEntry {
  CredentialEntry() = default;
  CredentialEntry(std::string service_, std::string user_) : service(std::move(service_)), user(std::move(user_)) {}
  std::string service;
  std::string user;
  bool operator==(const CredentialEntry&) const = default;
};

// A session: two opaque bearer tokens issued by the service.
struct Tokens {
  Tokens() = default;
  Tokens(std::string access, std::string refresh) : access_token(std::move(access)), refresh_token(std::move(refresh)) {}
  std::string access_token;
  std::string refresh_token;
  bool operator==(const Tokens&) const = default;
};

// The stored form: compact JSON {"access_token":"…","refresh_token":"…"} in that order.
std::string tokens_to_json(const Tokens& tokens);
// Both members required and strings; other members ignored; anything else gives none.
std::optional<Tokens> tokens_from_json(std::string_view text);

// A client's in-memory session: none means signed out. Hold `mutex` only to read or swap `tokens`.
struct SessionSlot {
  base::AsyncMutex mutex;
  std::optional<Tokens> tokens;  // guarded by mutex
};

// (application identifier, "parked:" + user id).
CredentialEntry parked_entry(std::string_view app_id, std::string_view user_id);

// ---- Blocking forms -------------------------------------------------------------------------------------

// Writes the tokens' JSON into the entry. A failure logs the warning "couldn't store the session" (never the
// cause's text, which could quote the secret) and answers the store's text, for the caller to show.
std::expected<void, std::string> store_session(const CredentialEntry& entry, const Tokens& tokens);
// The entry's tokens, or none when the entry is missing, unreadable or not tokens JSON. Logs nothing,
// deletes nothing.
std::optional<Tokens> load_session(const CredentialEntry& entry);
// Deletes the entry; every failure (including "no entry") is ignored.
void delete_credential(const CredentialEntry& entry);
// Starts reading the entry on a thread of its own; the next load_session of the same entry answers that read's
// result instead of reading again (storing or deleting the entry first drops it). Start-up reads the session
// this way while the toolkit starts. A second prefetch replaces the first.
void prefetch_session(CredentialEntry entry);
// This installation's device key (43 characters of base64url: 32 random bytes), created and stored on first
// use or when the stored value is not a valid key; none when the store cannot provide one (the next call
// tries again). Process-wide: concurrent first uses create at most one key; after a success the key is kept
// in memory for the rest of the run.
std::optional<std::string> device_key(std::string_view app_id);

// ---- Awaitable forms (the store call runs on the blocking executor) -------------------------------------

asio::awaitable<std::expected<void, std::string>> store_session_async(CredentialEntry entry, Tokens tokens);
asio::awaitable<std::optional<Tokens>> load_session_async(CredentialEntry entry);
asio::awaitable<void> delete_credential_async(CredentialEntry entry);
asio::awaitable<std::optional<std::string>> device_key_async(std::string app_id);

// store_session into the entry, then swap the slot's tokens under its mutex. The in-memory session changes
// even when the store failed, so the session works for the rest of the run.
asio::awaitable<void> set_session(const CredentialEntry& entry, SessionSlot& session, Tokens tokens);
// store_session into the entry; only when the store took the tokens, swap the slot's tokens. A refusal leaves
// the slot as it was and answers the store's text: a session that moves between entries must never end up
// in none of them.
asio::awaitable<std::expected<void, std::string>> set_stored_session(const CredentialEntry& entry,
                                                                      SessionSlot& session, Tokens tokens);
// Deletes the entry (ignoring failures), then empties the slot under its mutex.
asio::awaitable<void> clear_session(const CredentialEntry& entry, SessionSlot& session);

// The same on a client: any type with `const CredentialEntry& credential_entry()` and `SessionSlot& session()`
// (ApiClient). The client must outlive the awaited call.
template <typename Client>
  requires requires(Client& c) {
    { c.credential_entry() } -> std::convertible_to<const CredentialEntry&>;
    { c.session() } -> std::same_as<SessionSlot&>;
  }
asio::awaitable<void> set_session(Client& client, Tokens tokens) {
  return set_session(client.credential_entry(), client.session(), std::move(tokens));
}
template <typename Client>
  requires requires(Client& c) {
    { c.credential_entry() } -> std::convertible_to<const CredentialEntry&>;
    { c.session() } -> std::same_as<SessionSlot&>;
  }
asio::awaitable<std::expected<void, std::string>> set_stored_session(Client& client, Tokens tokens) {
  return set_stored_session(client.credential_entry(), client.session(), std::move(tokens));
}
template <typename Client>
  requires requires(Client& c) {
    { c.credential_entry() } -> std::convertible_to<const CredentialEntry&>;
    { c.session() } -> std::same_as<SessionSlot&>;
  }
asio::awaitable<void> clear_session(Client& client) {
  return clear_session(client.credential_entry(), client.session());
}

// Where the awaitable forms run their store calls. Start-up passes the runtime's blocking pool
// (`runtime.blocking_pool().get_executor()`); until then a private one-thread pool serves.
void set_blocking_executor(asio::any_io_executor executor);

#ifdef BRUNQ_TEST_BUILD
// Forgets the device key kept in memory, so a test can watch a fresh first use.
void forget_device_key_for_tests();
#endif

}  // namespace brunq::api

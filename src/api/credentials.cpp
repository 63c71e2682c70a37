/*
 * Keeps session tokens and a device key in the secret store, with blocking functions and awaitable
 * wrappers that run them on blocking_executor. A session read can be started early by
 * prefetch_session; load_session then collects its result, while storing or deleting the same
 * entry discards it. The executor, the prefetched read and the cached device key are process-wide,
 * each behind its own mutex. The functions that take a SessionSlot go to the store first and
 * change the copy in memory afterwards, under the slot's own lock.
 */
#include "api/credentials.h"

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>

#include "api/log_targets.h"
#include "api/secret_store.h"
#include "base/coro.h"
#include "base/encoding.h"
#include "base/ids.h"
#include "base/log.h"

namespace brunq::api {

namespace {

// Has to change together with kDeviceKeyLength. Otherwise is_device_key rejects every key made
// here, and device_key replaces the stored one on the first call of each run.
constexpr std::size_t kDeviceKeyBytes = 32;
constexpr std::size_t kDeviceKeyLength = 43;  // 32 bytes as unpadded base64url

// ---- where the awaitable forms run --------------------------------------------------------------------

std::mutex g_executor_mutex;
std::optional<asio::any_io_executor> g_executor;  // guarded by g_executor_mutex

// Returns a copy, so the lock is not held while work runs. The fallback pool is created only if a
// call comes before an executor is set, and its single thread runs jobs one at a time.
asio::any_io_executor blocking_executor() {
  std::lock_guard g(g_executor_mutex);
  if (g_executor) return *g_executor;
  static asio::thread_pool fallback(1);
  return fallback.get_executor();
}

// ---- the session read ahead at start-up ------------------------------------------------------------------

struct Prefetch {
  CredentialEntry entry;
  std::future<std::optional<Tokens>> tokens;
};
std::mutex g_prefetch_mutex;
std::optional<Prefetch> g_prefetch;  // guarded by g_prefetch_mutex

std::optional<Tokens> read_session(const CredentialEntry& entry);

// The prefetched read of `entry`, taken out; none when there is none for it.
std::optional<Prefetch> take_prefetch(const CredentialEntry& entry) {
  std::lock_guard g(g_prefetch_mutex);
  // A read for another entry stays in place for its own caller.
  if (!g_prefetch || g_prefetch->entry != entry) return std::nullopt;
  // Emptying the slot under the lock gives the future to one caller only, which matters because
  // its get() works once.
  return std::exchange(g_prefetch, std::nullopt);
}

// ---- device key ---------------------------------------------------------------------------------------

std::mutex g_device_key_mutex;
std::optional<std::string> g_device_key;  // guarded by g_device_key_mutex

// Checks length and alphabet only; the text is not decoded.
bool is_device_key(std::string_view text) {
  return text.size() == kDeviceKeyLength && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

}  // namespace

std::string tokens_to_json(const Tokens& tokens) {
  nlohmann::ordered_json j;
  j["access_token"] = tokens.access_token;
  j["refresh_token"] = tokens.refresh_token;
  // Compact output. The replace handler swaps invalid UTF-8 for the replacement character, where
  // the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<Tokens> tokens_from_json(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Also covers text that does not parse, since a discarded value is no object. Both tokens must
  // be strings or there is no session; other members are ignored.
  if (!j.is_object()) return std::nullopt;
  auto access = j.find("access_token");
  auto refresh = j.find("refresh_token");
  if (access == j.end() || refresh == j.end() || !access->is_string() || !refresh->is_string()) return std::nullopt;
  return Tokens{access->get<std::string>(), refresh->get<std::string>()};
}

CredentialEntry parked_entry(std::string_view app_id, std::string_view user_id) {
  return CredentialEntry{std::string(app_id), std::string(kParkedEntryPrefix) + std::string(user_id)};
}

std::expected<void, std::string> store_session(const CredentialEntry& entry, const Tokens& tokens) {
  // A read begun earlier may hold the old tokens, and load_session would hand them out after this
  // write. Taking it out prevents that, and waiting lets the read end before the store is changed.
  if (auto stale = take_prefetch(entry)) stale->tokens.wait();
  auto written = secret_store()->write(entry, tokens_to_json(tokens));
  if (written) return {};
  // The store's own text is not logged: it may echo what it was given.
  base::log::warn(log_targets::api, "couldn't store the session");
  return std::unexpected(std::move(written.error().message));
}

void prefetch_session(CredentialEntry entry) {
  // The read starts on its own thread before the lock is taken. The lambda copies entry because
  // the original is moved into the slot below.
  auto read = std::async(std::launch::async, [entry] { return read_session(entry); });
  // Declared before the lock so that it is destroyed after the unlock. Destroying a future from
  // std::async waits for its thread, and that wait must not block others on the mutex.
  std::optional<Prefetch> replaced;
  std::lock_guard g(g_prefetch_mutex);
  replaced = std::exchange(g_prefetch, Prefetch{std::move(entry), std::move(read)});
}

std::optional<Tokens> load_session(const CredentialEntry& entry) {
  // Waits if the read is still running. A prefetched "none" is final for this call; the store is
  // not asked again.
  if (auto prefetched = take_prefetch(entry)) return prefetched->tokens.get();
  return read_session(entry);
}

namespace {

std::optional<Tokens> read_session(const CredentialEntry& entry) {
  const auto started = std::chrono::steady_clock::now();
  auto secret = secret_store()->read(entry);
  base::log::debug(base::log::kStartupTarget, "startup: keyring read in {} ms ({})",
                   std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(),
                   secret ? "found" : "none");
  // A missing entry and a failed read look the same to the caller, and so does text that
  // tokens_from_json rejects, though the log line then says "found".
  if (!secret) return std::nullopt;
  return tokens_from_json(*secret);
}

}  // namespace

void delete_credential(const CredentialEntry& entry) {
  // Same reason as in store_session: an earlier read must not bring the deleted session back.
  if (auto stale = take_prefetch(entry)) stale->tokens.wait();
  (void)secret_store()->remove(entry);
}

std::optional<std::string> device_key(std::string_view app_id) {
  // Held across the store calls, so two first callers cannot each create a key and overwrite one
  // another's.
  std::lock_guard g(g_device_key_mutex);
  // The cache does not look at app_id: once a key is known, it answers every later call.
  if (g_device_key) return *g_device_key;
  auto store = secret_store();
  CredentialEntry entry{std::string(app_id), std::string(kDeviceKeyEntryName)};
  auto stored = store->read(entry);
  std::string key;
  // Three cases: a well-formed key is used, a missing or malformed one is replaced, and any other
  // read error gives none. The last case must not write, because a good key may exist in a store
  // that merely can't be read now.
  if (stored && is_device_key(*stored)) {
    key = std::move(*stored);
  } else if (stored || stored.error().no_entry) {
    key = base::base64url_encode(base::random_bytes(kDeviceKeyBytes));
    // A key that could not be stored is neither returned nor cached, so the next call tries again
    // and no caller sees a key that would differ after a restart.
    if (!store->write(entry, key)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  g_device_key = key;
  return key;
}

asio::awaitable<std::expected<void, std::string>> store_session_async(CredentialEntry entry, Tokens tokens) {
  // Capturing by reference works because entry and tokens are by-value parameters: they live in
  // the coroutine's frame until the awaited work is done. The wrappers below rely on the same.
  auto work = [&] { return store_session(entry, tokens); };
  co_return co_await base::run_blocking(blocking_executor(), work);
}

asio::awaitable<std::optional<Tokens>> load_session_async(CredentialEntry entry) {
  auto work = [&] { return load_session(entry); };
  co_return co_await base::run_blocking(blocking_executor(), work);
}

asio::awaitable<void> delete_credential_async(CredentialEntry entry) {
  auto work = [&] { delete_credential(entry); };
  co_await base::run_blocking(blocking_executor(), work);
}

asio::awaitable<std::optional<std::string>> device_key_async(std::string app_id) {
  auto work = [&] { return device_key(app_id); };
  co_return co_await base::run_blocking(blocking_executor(), work);
}

asio::awaitable<void> set_session(const CredentialEntry& entry, SessionSlot& session, Tokens tokens) {
  // The result is dropped, so the session is used in memory even when storing it failed;
  // set_stored_session is the variant that stops there. The tokens are passed as a copy because
  // they are still needed below.
  co_await store_session_async(entry, tokens);
  // Locked only after the store write, so users of the slot don't wait for it. The caller must
  // keep entry and session alive until the coroutine ends.
  auto lock = co_await session.mutex.lock();
  session.tokens = std::move(tokens);
}

asio::awaitable<std::expected<void, std::string>> set_stored_session(const CredentialEntry& entry,
                                                                      SessionSlot& session, Tokens tokens) {
  auto stored = co_await store_session_async(entry, tokens);
  // On failure the slot keeps its previous tokens.
  if (!stored) co_return stored;
  auto lock = co_await session.mutex.lock();
  session.tokens = std::move(tokens);
  co_return stored;
}

asio::awaitable<void> clear_session(const CredentialEntry& entry, SessionSlot& session) {
  // The stored copy goes first; until the lock below is taken, the slot still shows the old
  // tokens.
  co_await delete_credential_async(entry);
  auto lock = co_await session.mutex.lock();
  session.tokens.reset();
}

// Affects calls made from now on; work already handed to the earlier executor stays there.
void set_blocking_executor(asio::any_io_executor executor) {
  std::lock_guard g(g_executor_mutex);
  g_executor = std::move(executor);
}

#ifdef BRUNQ_TEST_BUILD
// Clears only the cached copy, so the next device_key call reads the store again.
void forget_device_key_for_tests() {
  std::lock_guard g(g_device_key_mutex);
  g_device_key.reset();
}
#endif

}  // namespace brunq::api

/*
 * Posts the device link and keeps a process-wide set of session ids, so that repeated tasks for
 * one session don't post it again unless switched. The task claims its id first, then awaits the
 * request, and gives the id back on failure so that a later task can retry.
 */
#include "api/device_sessions.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <set>

#include "api/api_client.h"
#include "api/log_targets.h"
#include "api/token_claim.h"
#include "base/log.h"

namespace brunq::api {

namespace {

// The session ids linked, or being linked, during this run.
struct LinkedSessions {
  std::mutex mutex;
  std::set<std::string> ids;
};
LinkedSessions& linked_session_ids() {
  static LinkedSessions linked;
  return linked;
}
}

asio::awaitable<bool> link_device_session(ApiClient& client, std::string app_id, std::optional<Tokens> tokens,
                                          bool switched) {
  auto key = co_await device_key_async(std::move(app_id));
  if (!key) co_return false;
  auto body = nlohmann::json::object();
  if (switched) body["switched"] = true;
  std::optional<nlohmann::json> sent(std::move(body));
  auto answer = co_await client.send_with_device_key(Method::Post, "/auth/device/sessions", std::move(sent),
                                                     AuthMode::Access, std::move(*key), std::move(tokens));
  if (answer) co_return true;
  base::log::info(log_targets::device, "device: link not made ({})", answer.error().status);
  co_return false;
}

asio::awaitable<void> device_sessions_task(std::shared_ptr<ApiClient> client, std::string app_id, bool switched) {
  auto tokens = co_await client->session_tokens();
  if (!tokens) co_return;
  auto sid = token_claim(tokens->refresh_token, "sid");
  if (!sid) co_return;
  auto& linked = linked_session_ids();
  bool known = false;
  {
    // The block ends before the co_await below: a std::mutex must be unlocked by the thread that
    // locked it, and a coroutine may resume on another.
    std::lock_guard g(linked.mutex);
    // Check and claim are one step: of two concurrent tasks with the same sid, one gets known =
    // false, the other true.
    known = !linked.ids.insert(*sid).second;
  }
  if (known && !switched) co_return;
  if (co_await link_device_session(*client, std::move(app_id), std::move(tokens), switched)) co_return;
  std::lock_guard g(linked.mutex);
  // A switched task that found the id already present also removes it here.
  linked.ids.erase(*sid);
}

}  // namespace brunq::api

#include "recorder/key_renewal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "api/api_client.h"
#include "base/log.h"
#include "recorder/log_targets.h"

namespace brunq::recorder {

std::chrono::seconds renewal_wait(const std::optional<std::string>& expires_at, base::SystemTime now,
                                  const KeyRenewalWaits& waits) {
  if (!expires_at) return waits.unknown_expiry;
  const auto expiry = base::parse_rfc3339(*expires_at);
  if (!expiry) return waits.unknown_expiry;
  // duration_cast truncates toward zero.
  const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(*expiry - now);
  return std::max(waits.shortest, remaining - waits.lead);
}

boost::asio::awaitable<void> renew_transcription_key(std::string meeting_id, std::string endpoint_slug,
                                                     std::optional<std::string> expires_at,
                                                     std::shared_ptr<api::ApiClient> client,
                                                     std::shared_ptr<transcription::StreamSettingsWriter> settings,
                                                     std::shared_ptr<std::atomic<bool>> in_person,
                                                     base::TaskClock& clock, KeyRenewalWaits waits) {
  // A failed attempt: the next one comes after the shortest wait.
  auto failed = [&] { expires_at = base::format_rfc3339(clock.now() + waits.failed_expiry); };
  for (;;) {
    const auto wait = renewal_wait(expires_at, clock.now(), waits);
    co_await clock.sleep(wait);

    nlohmann::json body = nlohmann::json::object();
    body["meeting_id"] = meeting_id;
    if (in_person && in_person->load()) body["in_person"] = true;
    auto answer = co_await client->post_json("/transcription/sessions", std::move(body));
    if (!answer) {
      base::log::warn(log_targets::recorder, "key renewal failed: {}", answer.error());
      failed();
      continue;
    }
    const nlohmann::json& session = *answer;
    const nlohmann::json* slug =
        session.is_object() && session.contains("endpoint_slug") ? &session["endpoint_slug"] : nullptr;
    if (!slug || !slug->is_string() || slug->get_ref<const std::string&>() != endpoint_slug) {
      base::log::warn(log_targets::recorder, "key renewal answered another endpoint ({}); keeping {}",
                      slug ? slug->dump() : std::string("null"), endpoint_slug);
      continue;
    }
    // An empty key would make every stream opened after it fail until the next renewal.
    const auto token = session.find("token");
    if (token == session.end() || !token->is_string()) {
      base::log::warn(log_targets::recorder, "key renewal failed: the answer has no token");
      failed();
      continue;
    }
    if (settings && *settings) {
      settings->modify([&](transcription::StreamSettings& s) { s.token = token->get<std::string>(); });
    }
    const auto expiry = session.find("expires_at");
    expires_at.reset();
    if (expiry != session.end() && expiry->is_string()) expires_at = expiry->get<std::string>();
  }
}

}  // namespace brunq::recorder

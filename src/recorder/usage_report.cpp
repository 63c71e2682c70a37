/*
 * Builds the JSON body of a usage report and posts it once through the API client, without a
 * retry.
 */
#include "recorder/usage_report.h"

#include <utility>

#include "api/api_client.h"
#include "base/log.h"
#include "recorder/log_targets.h"

namespace brunq::recorder {

nlohmann::json transcription_usage_body(const std::string& meeting_id, const std::string& endpoint_slug,
                                        std::uint64_t audio_ms) {
  nlohmann::json body = nlohmann::json::object();
  body["audio_ms"] = audio_ms;
  body["endpoint_slug"] = endpoint_slug;
  body["meeting_id"] = meeting_id;
  return body;
}

// Client and body are taken by value: they live in the coroutine's frame, so the caller's own
// copies may go while the request is pending.
boost::asio::awaitable<void> report_transcription_usage(std::shared_ptr<api::ApiClient> client, nlohmann::json body) {
  auto answer = co_await client->post_json("/transcription/usage", std::move(body));
  if (!answer) base::log::info(log_targets::recorder, "usage report: {}", answer.error());
}

}  // namespace brunq::recorder

// The usage report of one finished provider stream: how long it ran, for the meeting and the endpoint.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace brunq::api {
class ApiClient;
}

namespace brunq::recorder {

// {"audio_ms", "endpoint_slug", "meeting_id"}.
nlohmann::json transcription_usage_body(const std::string& meeting_id, const std::string& endpoint_slug,
                                        std::uint64_t audio_ms);

// POSTs `body` to "/transcription/usage" once; a failure is logged and the report is lost.
boost::asio::awaitable<void> report_transcription_usage(std::shared_ptr<api::ApiClient> client, nlohmann::json body);

}  // namespace brunq::recorder

// The upload of the analytics queue: every 10 s the whole queue goes to the analytics service's batch endpoint
// in one request. Accepted batches leave the queue; refused ones (4xx) are dropped after a warning; anything
// else keeps them for the next attempt, without back-off.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "analytics/analytics_state.h"
#include "api/http_client.h"
#include "base/task_clock.h"

namespace brunq::analytics {

inline constexpr std::chrono::seconds kFlushPeriod{10};
inline constexpr std::chrono::seconds kBatchRequestTimeout{20};

// "<host>/batch/".
std::string batch_url(std::string_view analytics_host);

// The options of the upload's own client: a 20 s limit per request.
api::HttpOptions batch_http_options();

enum class FlushOutcome {
  empty,     // nothing queued, nothing sent
  accepted,  // 2xx: the batch left the queue
  refused,   // 4xx: the batch was dropped
  kept,      // another status or no answer: the batch stays queued
};

// One attempt: snapshots the queue (no lock held while sending), POSTs {"api_key", "batch"} as JSON to `url`
// and prunes or keeps the batch by the answer.
boost::asio::awaitable<FlushOutcome> flush_analytics_queue(AnalyticsState& analytics, api::HttpClient& http,
                                                           std::string key, std::string url);

// The background task: forever, sleep 10 s on `clock` (also before the first attempt), then one attempt.
boost::asio::awaitable<void> analytics_flush_task(AnalyticsState& analytics, api::HttpClient& http, std::string key,
                                                  std::string url, base::TaskClock& clock);

}  // namespace brunq::analytics

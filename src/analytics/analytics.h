// The product-analytics queue as setup and the back end's own events use it: recording one event and
// keeping the queue file. Events are dropped when the build has no project key.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string_view>
#include <vector>

#include "analytics/analytics_state.h"

namespace brunq::analytics {

// At most this many events are kept, in memory and in "analytics-queue.json".
inline constexpr std::size_t kAnalyticsQueueLimit = 500;

// Queues one event (uuid, timestamp, the properties with the common ones set) and saves the queue. A
// `properties` value that is not an object counts as none. Never fails.
void capture_event(AnalyticsState& analytics, std::string_view event, const nlohmann::json& properties);

// Keeps the newest events of `queue` (in memory too) and writes them to the queue file through a temporary
// file ending "json.tmp". Called with the queue lock held; failures are ignored.
void save_analytics_queue(AnalyticsState& analytics, std::vector<nlohmann::json>& queue);

}  // namespace brunq::analytics

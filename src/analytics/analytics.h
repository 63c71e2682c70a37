// The product-analytics queue: recording events, the identity they carry, and keeping the queue file.
// Events are dropped when the build has no project key.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/analytics_state.h"

namespace brunq::analytics {

// At most this many events are kept, in memory and in "analytics-queue.json".
inline constexpr std::size_t kAnalyticsQueueLimit = 500;

// Queues one event (uuid, timestamp, the properties with the common ones set) and saves the queue. A
// `properties` value that is not an object counts as none. A poisoned identity or queue lock drops the event.
// Never fails.
void capture_event(AnalyticsState& analytics, std::string_view event, const nlohmann::json& properties);

// Keeps the newest events of `queue` (in memory too) and writes them to the queue file through a temporary
// file ending "json.tmp". Called with the queue lock held; failures are ignored.
void save_analytics_queue(AnalyticsState& analytics, std::vector<nlohmann::json>& queue);

// Removes the events of `sent` (by uuid) from the queue and saves it. Events without a uuid, and those recorded
// while the batch was on its way, stay.
void prune_analytics_queue(AnalyticsState& analytics, const std::vector<nlohmann::json>& sent);
// The same with the uuids of the sent events.
void prune_analytics_queue(AnalyticsState& analytics, const std::vector<std::string>& sent_uuids);

// Appends the events as a compact JSON array, as json(events).dump() writes it (invalid UTF-8 replaced), without
// copying them into one JSON value first.
void append_json_array(std::string& out, const std::vector<nlohmann::json>& events);

// Names who the next events are about. Without a user (a sign-out): when someone was identified, forgets them
// and writes a new anonymous id to the identity file; otherwise nothing changes. With a user: records
// "$identify" when the user changes (a switch from another user also starts a new anonymous id, in memory
// only) and "$groupidentify" when the organization changes to a present one.
void identify(AnalyticsState& analytics, const std::optional<std::string>& user_id,
              const std::optional<std::string>& organization_id);

}  // namespace brunq::analytics

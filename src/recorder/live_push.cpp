#include "recorder/live_push.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "api/api_client.h"
#include "base/encoding.h"
#include "base/log.h"
#include "recorder/log_targets.h"

namespace brunq::recorder {

boost::asio::awaitable<void> push_live_segments(api::ApiClient& client, std::string meeting_id, LiveQueue& live_queue,
                                                RemovedIds& removed_ids) {
  // The id comes from a service answer: an empty one names no meeting, and any other is one path segment.
  if (meeting_id.empty()) co_return;
  const auto count = std::min(live_queue.size(), kLivePushBatch);
  std::vector<SegmentRecord> records(std::make_move_iterator(live_queue.begin()),
                                     std::make_move_iterator(live_queue.begin() + static_cast<std::ptrdiff_t>(count)));
  live_queue.erase(live_queue.begin(), live_queue.begin() + static_cast<std::ptrdiff_t>(count));
  std::vector<std::string> ids(std::make_move_iterator(removed_ids.begin()),
                               std::make_move_iterator(removed_ids.end()));
  removed_ids.clear();
  if (records.empty() && ids.empty()) co_return;

  nlohmann::json segments = nlohmann::json::array();
  for (const auto& record : records) segments.push_back(segment_json(record));
  nlohmann::json body = nlohmann::json::object();
  body["segments"] = std::move(segments);
  if (!ids.empty()) body["removed_client_ids"] = ids;
  std::string path = "/meetings/" + base::percent_encode_segment(meeting_id) + "/segments/live";

  auto answer = co_await client.post_json(std::move(path), std::move(body));
  if (answer) co_return;
  base::log::info(log_targets::recorder, "live lines will be retried: {}", answer.error());
  live_queue.insert(live_queue.begin(), std::make_move_iterator(records.begin()),
                    std::make_move_iterator(records.end()));
  removed_ids.insert(removed_ids.begin(), std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
}

}  // namespace brunq::recorder

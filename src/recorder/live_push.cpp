/*
 * Moves queued lines and removed ids out in batches, posts each batch as JSON, and restores it to
 * the front when the request fails. Entries leave the caller's queues before the request is
 * awaited, so anything queued meanwhile stays apart from the batch. The queues are held by
 * reference across that wait and must outlive the push.
 */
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

LiveBatch take_live_batch(LiveQueue& live_queue, RemovedIds& removed_ids) {
  LiveBatch batch;
  // Bounds the iterator arithmetic below: 450 queued records leave as 200, 200 and 50, and an
  // empty queue gives 0.
  const auto count = static_cast<std::ptrdiff_t>(std::min(live_queue.size(), kLivePushBatch));
  batch.records.assign(std::make_move_iterator(live_queue.begin()), std::make_move_iterator(live_queue.begin() + count));
  live_queue.erase(live_queue.begin(), live_queue.begin() + count);
  batch.removed_ids.assign(std::make_move_iterator(removed_ids.begin()), std::make_move_iterator(removed_ids.end()));
  removed_ids.clear();
  return batch;
}

boost::asio::awaitable<std::expected<void, api::ApiError>> post_live_batch(api::ApiClient& client,
                                                                           std::string meeting_id, const LiveBatch& batch) {
  // The id comes from a service answer: an empty one names no meeting, and any other is one path segment.
  if (meeting_id.empty()) co_return std::unexpected(api::transport_error("no meeting id"));
  nlohmann::json segments = nlohmann::json::array();
  for (const auto& record : batch.records) segments.push_back(segment_json(record));
  nlohmann::json body = nlohmann::json::object();
  body["segments"] = std::move(segments);
  if (!batch.removed_ids.empty()) body["removed_client_ids"] = batch.removed_ids;
  std::string path = "/meetings/" + base::percent_encode_segment(meeting_id) + "/segments/live";
  auto answer = co_await client.post_json(std::move(path), std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, api::ApiError>{};
}

void return_live_batch(LiveBatch batch, const api::ApiError& error, LiveQueue& live_queue, RemovedIds& removed_ids) {
  base::log::info(log_targets::recorder, "live lines will be retried: {}", error);
  // Must run before the batch's own removed ids are merged back, so that only ids removed since
  // the take count. With a and b taken and b deleted meanwhile, only a returns to the queue.
  std::erase_if(batch.records, [&](const SegmentRecord& record) {
    return std::find(removed_ids.begin(), removed_ids.end(), record.id) != removed_ids.end();
  });
  live_queue.insert(live_queue.begin(), std::make_move_iterator(batch.records.begin()),
                    std::make_move_iterator(batch.records.end()));
  removed_ids.insert(removed_ids.begin(), std::make_move_iterator(batch.removed_ids.begin()),
                     std::make_move_iterator(batch.removed_ids.end()));
}

boost::asio::awaitable<void> push_live_segments(api::ApiClient& client, std::string meeting_id, LiveQueue& live_queue,
                                                RemovedIds& removed_ids) {
  // Checked before the take, so that without a meeting the queues keep their entries.
  if (meeting_id.empty()) co_return;
  LiveBatch batch = take_live_batch(live_queue, removed_ids);
  if (batch.empty()) co_return;
  // The post only reads the batch, which stays whole in this coroutine's frame and can be given
  // back on failure.
  auto answer = co_await post_live_batch(client, std::move(meeting_id), batch);
  if (!answer) return_live_batch(std::move(batch), answer.error(), live_queue, removed_ids);
}

}  // namespace brunq::recorder

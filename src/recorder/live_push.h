// The service's live transcript of a running recording: stored lines and the ids of lines deleted after they
// were sent, pushed in batches.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "api/api_error.h"
#include "recorder/transcript_actions.h"

namespace brunq::api {
class ApiClient;
}

namespace brunq::recorder {

// Records sent by one push at most; removed ids are not limited.
inline constexpr std::size_t kLivePushBatch = 200;

// What one push sends: the oldest records of the queue and every removed id, both in their order.
struct LiveBatch {
  std::vector<SegmentRecord> records;
  std::vector<std::string> removed_ids;

  bool empty() const { return records.empty() && removed_ids.empty(); }
};

// Takes the oldest kLivePushBatch records out of the queue and every removed id.
LiveBatch take_live_batch(LiveQueue& live_queue, RemovedIds& removed_ids);

// Posts a batch to the meeting's live transcript: {"segments": [...], "removed_client_ids": [...] when any}.
// An empty meeting id names no meeting: no request, and an error with status 0.
boost::asio::awaitable<std::expected<void, api::ApiError>> post_live_batch(api::ApiClient& client,
                                                                           std::string meeting_id, const LiveBatch& batch);

// A batch the service did not take: logged ("live lines will be retried: …") and put back in front of anything
// queued meanwhile, in its old order. A record whose line was deleted meanwhile (its id now among the removed
// ids) is not put back; its id stays removed, in case the failed request reached the service after all.
void return_live_batch(LiveBatch batch, const api::ApiError& error, LiveQueue& live_queue, RemovedIds& removed_ids);

// One push, awaited: take_live_batch, post_live_batch, and return_live_batch when it failed. Nothing to send, or
// no meeting id: no request.
boost::asio::awaitable<void> push_live_segments(api::ApiClient& client, std::string meeting_id, LiveQueue& live_queue,
                                                RemovedIds& removed_ids);

}  // namespace brunq::recorder

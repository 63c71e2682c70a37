// The service's live transcript of a running recording: stored lines and the ids of lines deleted after they
// were sent, pushed in batches.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>

#include "recorder/transcript_actions.h"

namespace brunq::api {
class ApiClient;
}

namespace brunq::recorder {

// Records sent by one push at most; removed ids are not limited.
inline constexpr std::size_t kLivePushBatch = 200;

// One push: the oldest kLivePushBatch records of the queue and every removed id, posted to the meeting's
// live transcript. Nothing to send, or no meeting id: no request. A failed request is logged and puts both
// lists back in front of anything queued meanwhile, in their old order, for the next push.
boost::asio::awaitable<void> push_live_segments(api::ApiClient& client, std::string meeting_id, LiveQueue& live_queue,
                                                RemovedIds& removed_ids);

}  // namespace brunq::recorder

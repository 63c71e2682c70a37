// Pushing the live transcript to the stand-in service: batches, removed ids, the order of a retry after a
// failed request, and the meeting id kept inside its path segment.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_client.h"
#include "base/runtime.h"
#include "recorder/live_push.h"
#include "standin/standin.h"
#include "support/log_capture.h"
#include "support/signed_in.h"

namespace brunq::recorder {
namespace {

using nlohmann::json;
using standin::Auth;
using standin::Reply;

constexpr std::string_view kApp = "io.brunq.test";
const std::string kLivePath = "/v1/meetings/m1/segments/live";

// Id, text and times all follow from `n`, so a sent batch can be checked by number alone:
// record(2) is "line-2" with "words 2", from 2000 to 2500.
SegmentRecord record(int n) {
  return SegmentRecord{"line-" + std::to_string(n), "words " + std::to_string(n), std::nullopt, std::nullopt,
                       static_cast<std::uint64_t>(n) * 1000, static_cast<std::uint64_t>(n) * 1000 + 500,
                       ChannelKind::Microphone};
}

// `at` throws when a key is missing, so a body without segments fails the test instead of passing
// for an empty batch.
std::vector<std::string> client_ids(const json& body) {
  std::vector<std::string> ids;
  for (const auto& s : body.at("segments")) ids.push_back(s.at("client_id").get<std::string>());
  return ids;
}

// Both ends are included, and the ids match those of `record`: names(201, 202) gives "line-201"
// and "line-202".
std::vector<std::string> names(int from, int to) {
  std::vector<std::string> out;
  for (int n = from; n <= to; ++n) out.push_back("line-" + std::to_string(n));
  return out;
}

class LivePushTest : public testing::Test {
 protected:
  void SetUp() override {
    standin_.start();
    client_ = signed_in_.emplace(standin_, kApp).client();
    // The reply for tests that expect success; a test that needs a failure routes the same path
    // again, and its replies take over.
    standin_.route("POST", kLivePath, Reply::with_json(200, {{"data", nullptr}}), Auth::access);
  }
  void TearDown() override {
    standin_.stop();
    signed_in_.reset();
  }

  // Waits for the coroutine to end, so the test can read `queue_` and `removed_` afterwards
  // without a lock; `get` also rethrows what the push threw.
  void push(std::string meeting_id = "m1") {
    boost::asio::co_spawn(rt_.executor(), push_live_segments(*client_, std::move(meeting_id), queue_, removed_),
                          boost::asio::use_future)
        .get();
  }

  std::vector<standin::LoggedRequest> pushes(const std::string& path = kLivePath) {
    return standin_.requests("POST", path);
  }

  base::Runtime rt_{2, 1};
  standin::Standin standin_;
  std::optional<test::SignedIn> signed_in_;
  std::shared_ptr<api::ApiClient> client_;
  LiveQueue queue_;
  RemovedIds removed_;
};

TEST_F(LivePushTest, NothingQueuedSendsNothing) {
  push();
  // The request list is read unfiltered, so a request to another path would fail the test as well.
  EXPECT_TRUE(standin_.requests().empty());
}

TEST_F(LivePushTest, ALongQueueGoesOutInBatchesOfTwoHundredInOrder) {
  // 450 records make batches of 200, 200 and 50, and each push sends one batch at most.
  for (int n = 1; n <= 450; ++n) queue_.push_back(record(n));
  push();
  push();
  push();
  push();  // nothing left: no fourth request
  const auto sent = pushes();
  ASSERT_EQ(sent.size(), 3u);
  ASSERT_TRUE(sent[0].json);
  EXPECT_EQ(client_ids(*sent[0].json), names(1, 200));
  EXPECT_EQ(client_ids(*sent[1].json), names(201, 400));
  EXPECT_EQ(client_ids(*sent[2].json), names(401, 450));
  // Without removed ids the key is left out altogether, not sent as an empty list.
  EXPECT_FALSE(sent[0].json->contains("removed_client_ids"));
  EXPECT_EQ(sent[0].json->at("segments")[0], segment_json(record(1)));
  EXPECT_TRUE(queue_.empty());
}

TEST_F(LivePushTest, ARemovedIdAloneIsSentWithAnEmptySegmentList) {
  removed_.push_back("line-9");
  push();
  const auto sent = pushes();
  ASSERT_EQ(sent.size(), 1u);
  // The raw body is compared, which also pins that `segments` stays present when empty; nlohmann's
  // json writes object keys in sorted order.
  EXPECT_EQ(sent[0].body, R"({"removed_client_ids":["line-9"],"segments":[]})");
  EXPECT_TRUE(removed_.empty());
}

TEST_F(LivePushTest, AFailedPushIsRetriedAheadOfLinesStoredMeanwhile) {
  // The replies are given in turn: the first push meets the 503, the second the 200.
  standin_.route("POST", kLivePath,
                 std::vector<Reply>{Reply::with_json(503, {{"message", "busy"}}), Reply::with_json(200, nullptr)},
                 Auth::access);
  for (int n = 1; n <= 3; ++n) queue_.push_back(record(n));
  removed_.push_back("gone-1");
  {
    test::LogCapture logs;
    push();
    // The whole list is compared, so a second log line from the failed push would fail here too.
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"info brunq_desktop_lib::recorder live lines will be retried: 503: busy"}));
  }
  EXPECT_EQ(queue_.size(), 3u);
  EXPECT_EQ(removed_, (RemovedIds{"gone-1"}));

  queue_.push_back(record(4));
  queue_.push_back(record(5));
  removed_.push_back("gone-2");
  push();
  const auto sent = pushes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(client_ids(*sent[0].json), names(1, 3));
  // One request carries the returned lines and the new ones, and the removed ids keep the same
  // order, oldest first.
  EXPECT_EQ(client_ids(*sent[1].json), names(1, 5));
  EXPECT_EQ(sent[1].json->at("removed_client_ids"), json({"gone-1", "gone-2"}));
  EXPECT_TRUE(queue_.empty());
  EXPECT_TRUE(removed_.empty());
}

TEST_F(LivePushTest, AFailedBatchGoesBackInFrontOfTheRecordsItLeftQueued) {
  standin_.route("POST", kLivePath, std::vector<Reply>{Reply::dropped(), Reply::with_json(200, nullptr)},
                 Auth::access);
  for (int n = 1; n <= 201; ++n) queue_.push_back(record(n));
  push();
  queue_.push_back(record(202));
  push();
  push();
  const auto sent = pushes();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(client_ids(*sent[1].json), names(1, 200));
  EXPECT_EQ(client_ids(*sent[2].json), names(201, 202));
  EXPECT_TRUE(queue_.empty());
}

TEST_F(LivePushTest, AMeetingIdStaysOnePathSegment) {
  // Left unencoded, the slash would split the segment, the question mark would begin a query and
  // the hash a fragment.
  const std::string encoded = "/v1/meetings/a%2Fb%3Fc%23d/segments/live";
  standin_.route("POST", encoded, Reply::with_json(200, nullptr), Auth::access);
  queue_.push_back(record(1));
  push("a/b?c#d");
  const auto all = standin_.requests();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].path, encoded);
  EXPECT_EQ(all[0].query, "");
  EXPECT_TRUE(queue_.empty());

  // An empty id names no meeting: nothing is sent and nothing is lost.
  queue_.push_back(record(2));
  push("");
  EXPECT_EQ(standin_.requests().size(), 1u);
  EXPECT_EQ(queue_.size(), 1u);
}

// A batch the service did not take goes back in front of what was queued while it was out; a line deleted
// meanwhile (its id now among the removed ids) does not come back, and its id stays to be sent.
TEST(ReturnLiveBatch, GoesBackInFrontWithoutTheLinesDeletedMeanwhile) {
  LiveQueue queue;
  RemovedIds removed{"gone-0"};
  for (int n = 1; n <= 3; ++n) queue.push_back(record(n));
  // Taking the batch empties both lists, so whatever they hold at the return was added while it
  // was out.
  LiveBatch batch = take_live_batch(queue, removed);
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(removed.empty());
  queue.push_back(record(4));
  // line-2 is in the batch and no longer in the queue, so only this id can tell the return to drop
  // it.
  removed.push_back("line-2");
  return_live_batch(std::move(batch), api::transport_error("cut"), queue, removed);
  std::vector<std::string> ids;
  for (const auto& r : queue) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"line-1", "line-3", "line-4"}));
  EXPECT_EQ(removed, (RemovedIds{"gone-0", "line-2"}));
}

}  // namespace
}  // namespace brunq::recorder

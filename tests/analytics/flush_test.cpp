// One upload of the analytics queue against the stand-in's batch route: the body it sends, and what the queue
// and its file keep after each kind of answer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

#include "analytics/analytics.h"
#include "analytics/flush.h"
#include "base/runtime.h"
#include "standin/standin.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

namespace brunq::analytics {
namespace {

using nlohmann::json;
using standin::Reply;

constexpr const char* kKey = "phc_test\"key";

class Flush : public ::testing::Test {
 protected:
  Flush() {
    service.start();
    url = batch_url(service.base_url());
    **analytics.queue_path.lock() = dir.path() / "analytics-queue.json";
    (*analytics.identity.lock())->anonymous_id = "anon-1";
  }
  ~Flush() override { rt.shutdown(); }

  FlushOutcome flush() {
    return boost::asio::co_spawn(rt.executor(), flush_analytics_queue(analytics, http, kKey, url),
                                 boost::asio::use_future)
        .get();
  }
  std::vector<json> queue() { return **analytics.queue.lock(); }
  std::string queue_file() const { return test::read_text(dir.path() / "analytics-queue.json"); }
  std::vector<standin::LoggedRequest> batches() const { return service.requests("POST", "/batch/"); }

  standin::Standin service;
  test::TempDir dir;
  AnalyticsState analytics{std::string("phc_test")};
  base::Runtime rt{1, 1, "flush-test"};
  api::HttpClient http{batch_http_options()};
  std::string url;
};

// The queue is sent as {"api_key", "batch"} dumps, bytes as written: key order, escapes, invalid UTF-8 replaced.
TEST_F(Flush, TheBodyIsTheQueueAsOneJsonObject) {
  service.route("POST", "/batch/", Reply::with_json(500, nullptr));
  capture_event(analytics, "meeting_opened", json{{"source", "li\"st\n\u00e9"}, {"bad", std::string("a\xff" "b")}});
  capture_event(analytics, "folder_created", json::object());
  const std::vector<json> queued = queue();

  EXPECT_EQ(flush(), FlushOutcome::kept);
  ASSERT_EQ(batches().size(), 1u);
  EXPECT_EQ(batches()[0].body,
            json({{"api_key", kKey}, {"batch", queued}}).dump(-1, ' ', false, json::error_handler_t::replace));
  EXPECT_EQ(batches()[0].header("Content-Type"), "application/json");
}

// Each answer against the same queue: what stays queued (in memory and in the file) and whether a second attempt
// sends anything again.
TEST_F(Flush, EachAnswerKeepsOrDropsTheBatch) {
  struct Case {
    const char* name;
    Reply reply;
    FlushOutcome outcome;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"accepted", Reply::with_json(200, {{"status", "Ok"}}), FlushOutcome::accepted, false},
      {"refused", Reply::with_json(400, {{"error", "bad"}}), FlushOutcome::refused, false},
      {"unavailable", Reply::with_json(503, nullptr), FlushOutcome::kept, true},
      {"dropped connection", Reply::dropped(), FlushOutcome::kept, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear_log();
    (*analytics.queue.lock())->clear();
    capture_event(analytics, "ask_sent", json{{"scope", "all"}});
    (*analytics.queue.lock())->push_back(json{{"event", "no uuid"}});
    capture_event(analytics, "folder_created", json::object());
    const std::vector<json> before = queue();
    const std::string file_before = queue_file();

    service.route("POST", "/batch/", c.reply);
    EXPECT_EQ(flush(), c.outcome);
    if (c.kept) {
      EXPECT_EQ(queue(), before);
      EXPECT_EQ(queue_file(), file_before);
    } else {
      // Only the event without a uuid stays: it cannot be told apart from one recorded meanwhile.
      EXPECT_EQ(queue(), std::vector<json>{before[1]});
      EXPECT_EQ(json::parse(queue_file()), json::array({before[1]}));
    }
    // curl may send once more when a reused connection closes unanswered; every attempt carries the queue.
    ASSERT_FALSE(batches().empty());
    for (const auto& request : batches()) EXPECT_EQ((*request.json)["batch"], json(before));
  }
}

// An event recorded while the batch is on its way is not in it, stays after the answer and goes in the next batch;
// the sent ones never go again.
TEST_F(Flush, EachEventIsSentOnce) {
  int calls = 0;
  service.route("POST", "/batch/", [&](const standin::LoggedRequest&) {
    if (calls++ == 0) capture_event(analytics, "notes_exported", json{{"destination", "copy"}});
    return Reply::with_json(200, nullptr);
  });
  capture_event(analytics, "meeting_shared", json{{"how", "link"}});
  capture_event(analytics, "folder_created", json::object());

  EXPECT_EQ(flush(), FlushOutcome::accepted);
  ASSERT_EQ(queue().size(), 1u);
  EXPECT_EQ(queue()[0]["event"], "notes_exported");
  EXPECT_EQ(flush(), FlushOutcome::accepted);
  EXPECT_EQ(flush(), FlushOutcome::empty);
  EXPECT_EQ(queue_file(), "[]");

  std::vector<std::string> sent;
  for (const auto& request : batches())
    for (const auto& event : (*request.json)["batch"]) sent.push_back(event["event"]);
  EXPECT_EQ(sent, (std::vector<std::string>{"meeting_shared", "folder_created", "notes_exported"}));
}

}  // namespace
}  // namespace brunq::analytics

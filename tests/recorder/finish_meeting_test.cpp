// The speaker list of a finished meeting, and the requests that finish it on the stand-in service.
#include "recorder/finish_meeting.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <thread>

#include "api/api_client.h"
#include "base/time.h"
#include "standin/standin.h"
#include "support/bounded_wait.h"
#include "support/signed_in.h"

namespace brunq::recorder {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using standin::Auth;
using standin::Reply;

// Only the id, the channel and the voice vary between lines. The text is made from the channel's
// name, and the times are fixed at 1000 to 2000.
SegmentRecord line(std::string id, ChannelKind channel, std::optional<std::string> voice = std::nullopt) {
  return SegmentRecord{std::move(id), "text " + std::string(channel_name(channel)), "en", std::move(voice), 1000, 2000,
                       channel};
}

// Reads the ids in segment order. `at` throws on a missing key, so a segment sent without a
// speaker id fails the test instead of dropping out of the list.
std::vector<std::string> speaker_ids_of_segments(const json& body) {
  std::vector<std::string> ids;
  for (const auto& s : body.at("segments")) ids.push_back(s.at("speaker_client_id").get<std::string>());
  return ids;
}

TEST(MeetingSegmentsBody, SpeakerIdsAndTheirList) {
  // `segment_ids` holds one id for each line, in line order. `speakers` is compared as a whole
  // array, so the order of the entries counts too.
  struct Case {
    const char* name;
    std::vector<SegmentRecord> segments;
    SpeakerNames line_speakers;
    SpeakerNames room_names;
    std::vector<std::string> segment_ids;
    json speakers;
  };
  // This entry heads the list in every case, even when no line comes from the microphone. The
  // "others" entry appears only when some line falls to it, so the first case goes without it.
  const json me = {{"client_id", "me"}, {"label", "Me"}, {"confidence", "certain"}};
  const json others = {{"client_id", "others"}, {"label", "Others"}, {"confidence", "probable"}};
  auto probable = [](std::string id, std::string label) {
    return json{{"client_id", std::move(id)}, {"label", std::move(label)}, {"confidence", "probable"}};
  };
  auto certain = [](std::string id, std::string label) {
    return json{{"client_id", std::move(id)}, {"label", std::move(label)}, {"confidence", "certain"}};
  };
  // In the second case Bo is named first and becomes p1, on line d as well; line b has no name and
  // goes to "others"; "ann" and "Ann" differ in case, so they become p2 and p3. In the third,
  // "s10" sorts before "s2" because bytes are compared, not numbers. The name " mE " matches "me"
  // despite its spaces and capitals, so voice s3 gets no entry of its own, while " Dana " keeps
  // its spaces. Line g has no voice and goes to "others"; line h is a system line, yet takes its
  // voice's id.
  const std::vector<Case> cases = {
      {"microphone only, a voice on it ignored",
       {line("a", ChannelKind::Microphone), line("b", ChannelKind::Microphone, "s1")},
       {},
       {},
       {"me", "me"},
       json::array({me})},
      {"participants in first-named order, case apart, others once",
       {line("a", ChannelKind::System), line("b", ChannelKind::System), line("c", ChannelKind::System),
        line("d", ChannelKind::System), line("e", ChannelKind::System)},
       {{"a", "Bo"}, {"c", "ann"}, {"d", "Bo"}, {"e", "Ann"}},
       {},
       {"p1", "others", "p2", "p1", "p3"},
       json::array({me, others, probable("p1", "Bo"), probable("p2", "ann"), probable("p3", "Ann")})},
      {"room voices sorted bytewise, named, defaulted, and named me",
       {line("a", ChannelKind::Room, "s2"), line("b", ChannelKind::Room, "s10"), line("c", ChannelKind::Room, "s1"),
        line("d", ChannelKind::Room, "s3"), line("e", ChannelKind::Room, "s"), line("f", ChannelKind::Room, "s1"),
        line("g", ChannelKind::Room), line("h", ChannelKind::System, "s2")},
       {},
       {{"s3", " mE "}, {"s10", " Dana "}},
       {"s2", "s10", "s1", "me", "s", "s1", "others", "s2"},
       json::array({me, certain("s", "Speaker "), certain("s1", "Speaker 1"), certain("s10", " Dana "),
                    certain("s2", "Speaker 2"), others})},
  };
  for (const Case& c : cases) {
    json body = meeting_segments_body(c.segments, c.line_speakers, c.room_names);
    EXPECT_EQ(speaker_ids_of_segments(body), c.segment_ids) << c.name;
    EXPECT_EQ(body.at("speakers"), c.speakers) << c.name;
  }
  // The segment objects are the lines' JSON forms plus the speaker id.
  json body = meeting_segments_body({line("a", ChannelKind::System)}, {}, {});
  // The expected object comes from `segment_json` itself, so this pins only the added key and not
  // the form of the other fields.
  json expected = segment_json(line("a", ChannelKind::System));
  expected["speaker_client_id"] = "others";
  EXPECT_EQ(body.at("segments"), json::array({expected}));
}

constexpr std::string_view kFinishApp = "io.brunq.test";

// The client's coroutines run on `thread_` while the test's own thread blocks on their result.
class FinishMeetingTest : public testing::Test {
 protected:
  // The thread starts last, so the client and the routes are in place before anything runs on
  // `io_`.
  void SetUp() override {
    standin_.start();
    client_ = signed_in_.emplace(standin_, kFinishApp).client();
    route_all();
    thread_ = std::thread([this] { io_.run(); });
  }
  // Every request of finishing the meeting "a/b?" answered with success.
  void route_all() {
    // In the id "a/b?" the slash becomes %2F and the question mark %3F. Left as they are, the
    // slash would split the path and the question mark would begin a query.
    for (const char* path : {"/v1/meetings/a%2Fb%3F/segments", "/v1/meetings/a%2Fb%3F/note/generate/start"}) {
      standin_.route("POST", path, Reply::with_json(200, {{"data", nullptr}}), Auth::access);
    }
    standin_.route("PATCH", "/v1/meetings/a%2Fb%3F", Reply::with_json(200, {{"data", nullptr}}), Auth::access);
  }
  void TearDown() override {
    work_.reset();
    thread_.join();
    standin_.stop();
    signed_in_.reset();
  }

  // Call this from the test's thread: blocking the `io_` thread would stall the coroutine being
  // waited for. The outer result says whether finishing succeeded, the bool inside whether notes
  // were started.
  std::expected<bool, api::ApiError> finish(std::string id, std::vector<SegmentRecord> segments, bool notes) {
    return test::bounded_get(asio::co_spawn(
        io_, finish_meeting(*client_, id, segments, "2026-03-04T05:06:07.089Z", {}, {}, notes), asio::use_future));
  }

  // The method and path of every request, in order.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& r : standin_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  asio::io_context io_;
  // Without this guard `run` would return at once on an idle context, and coroutines spawned later
  // would never run.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
  standin::Standin standin_;
  std::shared_ptr<api::ApiClient> client_;
  std::optional<test::SignedIn> signed_in_;
};

const std::string kSegments = "POST /v1/meetings/a%2Fb%3F/segments";
const std::string kUpdate = "PATCH /v1/meetings/a%2Fb%3F";
const std::string kNotes = "POST /v1/meetings/a%2Fb%3F/note/generate/start";

TEST_F(FinishMeetingTest, SendsTheTranscriptTheTimesAndTheNoteRequestUnderAnEscapedId) {
  // Drops what was logged during set-up, so that `sent` lists only the requests of finishing.
  standin_.clear_log();
  auto result = finish("a/b?", {line("x", ChannelKind::Microphone)}, true);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(*result);
  EXPECT_EQ(sent(), (std::vector<std::string>{kSegments, kUpdate, kNotes}));
  auto update = standin_.requests("PATCH", "/v1/meetings/a%2Fb%3F").at(0).json.value();
  EXPECT_EQ(update.at("ended_at"), "2026-03-04T05:06:07.089Z");
  // The caller passes only the end time, so this one has no fixed value to compare with and need
  // only parse.
  EXPECT_TRUE(base::parse_rfc3339(update.at("processed_at").get<std::string>()));
  EXPECT_EQ(standin_.requests("POST", "/v1/meetings/a%2Fb%3F/note/generate/start").at(0).json, json::object());
}

TEST_F(FinishMeetingTest, WithoutSegmentsOnlyTheTimesAreSent) {
  standin_.clear_log();
  auto result = finish("a/b?", {}, true);
  ASSERT_TRUE(result);
  // Notes were asked for, but with no transcript the note request is left out and the result is
  // success with false.
  EXPECT_FALSE(*result);
  EXPECT_EQ(sent(), std::vector<std::string>{kUpdate});
}

// Each list of sent requests ends with the failing one, since nothing follows a failure. A refused
// note request is no error: the result is still a success, holding false.
TEST_F(FinishMeetingTest, EachRequestFailingInTurn) {
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::string> sent;
    std::optional<std::uint16_t> error_status;  // none: success with notes not started
  };
  const std::vector<Case> cases = {
      {"POST", "/v1/meetings/a%2Fb%3F/segments", {kSegments}, 500},
      {"PATCH", "/v1/meetings/a%2Fb%3F", {kSegments, kUpdate}, 409},
      {"POST", "/v1/meetings/a%2Fb%3F/note/generate/start", {kSegments, kUpdate, kNotes}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Restores the success replies first. Otherwise the segments route failed by the first case
    // would stop the second there, with 500 instead of 409.
    route_all();
    standin_.clear_log();
    standin_.route(c.method, c.path, Reply::with_json(c.error_status.value_or(500), {{"message", "no"}}),
                   Auth::access);
    auto result = finish("a/b?", {line("x", ChannelKind::System)}, true);
    EXPECT_EQ(sent(), c.sent) << c.path;
    if (c.error_status) {
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(result.error().status, *c.error_status);
    } else {
      ASSERT_TRUE(result) << c.path;
      EXPECT_FALSE(*result);
    }
  }
}

TEST_F(FinishMeetingTest, AnEmptyIdSendsNothing) {
  standin_.clear_log();
  // This checks that the result holds an error, not that its bool is false.
  EXPECT_FALSE(finish("", {line("x", ChannelKind::Microphone)}, true));
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace brunq::recorder

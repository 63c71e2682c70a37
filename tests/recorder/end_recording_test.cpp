// Ending a recording: where its transcript comes from when the session task delivers, fails or is late, and
// the transcript rebuilt from stored lines.
#include "recorder/end_recording.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "native/fake/fake_audio_capture.h"
#include "support/temp_dir.h"

namespace brunq::recorder {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr auto kWait = 20s;

store::StoredSegment row(std::string id, std::int64_t start, std::string channel,
                         std::optional<std::string> speaker = std::nullopt,
                         std::optional<std::string> voice = std::nullopt) {
  return store::StoredSegment{std::move(id), start, start + 500, "t-" + channel, channel, "en", std::move(speaker),
                              std::move(voice)};
}

TEST(TranscriptFromRows, SpeakersOfSystemLinesAndNamesOfRoomVoices) {
  const std::vector<store::StoredSegment> rows = {
      row("a", 0, "microphone", "Me", "s9"),
      row("b", 100, "system", "Bo"),
      row("c", 200, "system"),
      row("d", 300, "room", "Speaker 2", "s2"),  // the default name is no name
      row("e", 400, "room", "Dana", "s3"),
      row("f", 500, "room", "Eve", "s3"),  // a later line of the voice wins
      row("g", 600, "Room", "Zed"),        // unknown channel: left out
      row("h", 700, "room", "Ann"),        // no voice: no room name
  };
  MeetingTranscript t = transcript_from_rows(rows);
  std::vector<std::string> ids;
  for (const auto& s : t.segments) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "h"}));
  EXPECT_EQ(t.segments[0].voice, std::nullopt);  // only room lines keep their voice
  EXPECT_EQ(t.segments[3].voice, "s2");
  EXPECT_EQ(t.segments[3].channel, ChannelKind::Room);
  EXPECT_EQ(t.segments[1].channel, ChannelKind::System);
  EXPECT_EQ(t.segments[1].start_ms, 100u);
  EXPECT_EQ(t.line_speakers, (SpeakerNames{{"b", "Bo"}}));
  EXPECT_EQ(t.room_names, (SpeakerNames{{"s3", "Eve"}}));
}

class EndRecordingTest : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::open_store(dir_ / "brunq.sqlite");
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
    store_->upsert_meeting("m-1", "user-1", std::nullopt, "2026-03-01T10:00:00.000Z", "2026-03-01T10:00:00.000Z",
                           true);
    store_->upsert_segment(store::SegmentRow{"l1", "m-1", 0, 900, "hello", "system", "en", "Bo", std::nullopt});
  }

  // Puts a running session into the slot: one microphone capture and the given session task.
  void install(asio::awaitable<SessionResult> task, bool with_library) {
    auto [tx, rx] = native::make_capture_channel();
    chunks_ = std::move(rx);
    auto microphone = capture_.start_microphone(std::nullopt, tx);
    ASSERT_TRUE(microphone);
    RecordingSession session;
    session.meeting_id = "m-1";
    session.notes_allowed = true;
    session.captures.push_back(std::move(*microphone));
    session.session_task = base::TaskResult<SessionResult>::spawn(runtime_, std::move(task), "session task");
    if (with_library) session.store = store_;
    (**session.room_speakers->lock())["s1"] = "Dana";
    stop_flag_ = session.speakers_stop;
    auto fill = [this](RecordingSession s) -> asio::awaitable<void> {
      auto slot = co_await recorder_.session.lock();
      *slot = std::move(s);
    };
    asio::co_spawn(runtime_.executor(), fill(std::move(session)), asio::use_future).get();
  }

  std::future<std::expected<EndedRecording, api::ApiError>> end() {
    return asio::co_spawn(runtime_.executor(), end_recording(recorder_, runtime_), asio::use_future);
  }

  test::TempDir dir_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  base::Runtime runtime_{2, 2, "test-rt", clock_};
  Recorder recorder_{runtime_.clock()};
  native::fake::FakeAudioCapture capture_;
  native::ChunkReceiver chunks_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
};

asio::awaitable<SessionResult> delivers() {
  SessionResult result;
  result.segments.push_back(SegmentRecord{"x", "hi", std::nullopt, std::nullopt, 0, 10, ChannelKind::System});
  result.speakers["x"] = "Ann";
  co_return result;
}
asio::awaitable<SessionResult> fails() {
  throw std::runtime_error("session task failed");
  co_return SessionResult{};
}

TEST_F(EndRecordingTest, NothingRunningIsNotRecording) {
  auto ended = end().get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), (api::ApiError{"not recording", std::nullopt, 0}));
}

TEST_F(EndRecordingTest, TheSessionTasksTranscriptWithTheRoomNames) {
  install(delivers(), true);
  auto ended = end().get();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->from_session);
  EXPECT_EQ(ended->meeting_id, "m-1");
  EXPECT_TRUE(ended->notes_allowed);
  EXPECT_EQ(ended->transcript.segments.at(0).id, "x");
  EXPECT_EQ(ended->transcript.line_speakers, (SpeakerNames{{"x", "Ann"}}));
  EXPECT_EQ(ended->transcript.room_names, (SpeakerNames{{"s1", "Dana"}}));
  // The captures were stopped and joined, the watcher told to stop, and the slot is empty.
  EXPECT_EQ(capture_.live_threads(), 0);
  EXPECT_TRUE(stop_flag_->load());
  EXPECT_FALSE(end().get());
}

TEST_F(EndRecordingTest, AFailedTaskFallsBackToTheStoredLinesOnlyWithALibrary) {
  for (bool with_library : {true, false}) {
    install(fails(), with_library);
    auto ended = end().get();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->from_session);
    if (with_library) {
      ASSERT_EQ(ended->transcript.segments.size(), 1u);
      EXPECT_EQ(ended->transcript.segments[0].id, "l1");
      EXPECT_EQ(ended->transcript.line_speakers, (SpeakerNames{{"l1", "Bo"}}));
    } else {
      EXPECT_EQ(ended->transcript, MeetingTranscript{});
    }
  }
}

TEST_F(EndRecordingTest, ALateTaskIsGivenUpAfterTheLimit) {
  auto never = [this]() -> asio::awaitable<SessionResult> {
    co_await clock_->sleep(std::chrono::hours(2));
    co_return SessionResult{};
  };
  install(never(), true);
  auto ended = end();
  // Wait until the end waits on its limit, then move past it.
  bool waiting = false;
  for (int i = 0; i < 4000 && !waiting; ++i) {
    for (const auto& s : clock_->sleepers()) waiting = waiting || s.remaining == base::TaskClock::Duration(25s);
    if (!waiting) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(waiting);
  EXPECT_NE(ended.wait_for(0ms), std::future_status::ready);
  clock_->advance(26s);
  ASSERT_EQ(ended.wait_for(kWait), std::future_status::ready);
  auto result = ended.get();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->from_session);
  EXPECT_EQ(result->transcript.segments.size(), 1u);
}

TEST_F(EndRecordingTest, AbortCancelsTheSessionTask) {
  auto never = [this]() -> asio::awaitable<SessionResult> {
    co_await clock_->sleep(std::chrono::hours(2));
    co_return SessionResult{};
  };
  install(never(), true);
  EXPECT_TRUE(asio::co_spawn(runtime_.executor(), abort_recording(recorder_, runtime_), asio::use_future).get());
  EXPECT_EQ(capture_.live_threads(), 0);
  EXPECT_TRUE(stop_flag_->load());
  // Once cancelled, the clock holds no sleeper of the task.
  bool gone = false;
  for (int i = 0; i < 4000 && !gone; ++i) {
    gone = clock_->sleepers().empty();
    if (!gone) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace brunq::recorder

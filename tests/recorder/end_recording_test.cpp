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
#include <vector>

#include "base/time.h"
#include "native/fake/fake_audio_capture.h"
#include "native/recording_wav.h"
#include "recorder/take_tracks.h"
#include "support/bounded_wait.h"
#include "support/temp_dir.h"

namespace brunq::recorder {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

store::StoredSegment row(std::string id, std::int64_t start, std::string channel,
                         std::optional<std::string> speaker = std::nullopt,
                         std::optional<std::string> voice = std::nullopt) {
  return store::StoredSegment{std::move(id), start, start + 500, "t-" + channel, channel, "en", std::move(speaker),
                              std::move(voice)};
}

// A meeting's end is its start plus the time that passed on the boot-time clock: wall-clock steps in the middle
// move it not at all, a suspend counts as time that passed.
TEST(MeetingEnd, StepsMoveNoEndAndASuspendCounts) {
  struct Case {
    const char* name;
    std::chrono::seconds step;     // the wall clock set by this, 50 s in
    std::chrono::seconds suspend;  // a suspend of this, 50 s in
    std::chrono::seconds lasted;
  };
  const std::vector<Case> cases = {{"no step", 0s, 0s, 100s},       {"back 1 h", -1h, 0s, 100s},
                                   {"forward 1 h", 1h, 0s, 100s},   {"back 30 s", -30s, 0s, 100s},
                                   {"forward 30 s", 30s, 0s, 100s}, {"a 30 min suspend", 0s, 30min, 1900s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock(*base::parse_rfc3339("2026-03-01T09:00:00.000Z"), base::TaskClock::Monotonic{} + 5000s);
    const base::SystemTime started = clock.now();
    const base::TaskClock::Duration boot = clock.boot_time();
    clock.advance(50s);
    clock.set(clock.now() + c.step);
    clock.suspend(c.suspend);
    clock.advance(50s);
    EXPECT_EQ(meeting_end(clock, "m", started, boot) - started, c.lasted);
  }
}

TEST(TranscriptFromRows, SpeakersOfSystemLinesAndNamesOfRoomVoices) {
  const std::vector<store::StoredSegment> rows = {
      row("a", 0, "microphone", "Me", "s9"),
      row("b", 100, "system", "Bo"),
      row("c", 200, "system", std::nullopt, "s7"),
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
  EXPECT_EQ(t.segments[2].voice, std::nullopt);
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
    store_->upsert_segment("m-1", {"l1", 0, 900, "hello", "system", "en", "Bo", std::nullopt});
  }

  // Puts a running session into the slot: one microphone capture and the given session task.
  void install(asio::awaitable<SessionResult> task, bool with_library, std::optional<AudioTake> take = {}) {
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
    session.owner_user_id = "user-1";
    session.take = std::move(take);
    (**session.room_speakers->lock())["s1"] = "Dana";
    stop_flag_ = session.speakers_stop;
    auto fill = [this](RecordingSession s) -> asio::awaitable<void> {
      auto slot = co_await recorder_.session.lock();
      *slot = std::move(s);
    };
    test::bounded_get(asio::co_spawn(runtime_.executor(), fill(std::move(session)), asio::use_future));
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
  auto ended = test::bounded_get(end());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), (api::ApiError{"not recording", std::nullopt, 0}));
}

TEST_F(EndRecordingTest, TheSessionTasksTranscriptWithTheRoomNames) {
  install(delivers(), true);
  auto ended = test::bounded_get(end());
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
  EXPECT_FALSE(test::bounded_get(end()));
}

TEST_F(EndRecordingTest, AFailedTaskFallsBackToTheStoredLinesOnlyWithALibrary) {
  // A stored room line of the session's named voice, under an older name, and one of another voice.
  store_->upsert_segment("m-1", {"r1", 1000, 1500, "hi", "room", "en", "Old", "s1"});
  store_->upsert_segment("m-1", {"r2", 2000, 2500, "yo", "room", "en", "Kay", "s2"});
  for (bool with_library : {true, false}) {
    install(fails(), with_library);
    auto ended = test::bounded_get(end());
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->from_session);
    if (with_library) {
      ASSERT_EQ(ended->transcript.segments.size(), 3u);
      EXPECT_EQ(ended->transcript.segments[0].id, "l1");
      EXPECT_EQ(ended->transcript.line_speakers, (SpeakerNames{{"l1", "Bo"}}));
      // The names given during the recording win over the stored ones.
      EXPECT_EQ(ended->transcript.room_names, (SpeakerNames{{"s1", "Dana"}, {"s2", "Kay"}}));
    } else {
      EXPECT_TRUE(ended->transcript.segments.empty());
      EXPECT_TRUE(ended->transcript.line_speakers.empty());
      EXPECT_EQ(ended->transcript.room_names, (SpeakerNames{{"s1", "Dana"}}));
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
  auto result = test::bounded_get(ended);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->from_session);
  EXPECT_EQ(result->transcript.segments.size(), 1u);
  // The late task was cancelled: nothing of the recording sleeps on the clock any more.
  bool gone = false;
  for (int i = 0; i < 4000 && !gone; ++i) {
    gone = clock_->sleepers().empty();
    if (!gone) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(gone);
}

// A take still running when the recording ends is ended first: kept and reported by the end, and in both ways
// its writers leave the recorder, so the next recording's bridge cannot write into them.
TEST_F(EndRecordingTest, ARunningTakeIsEndedFirst) {
  for (bool discard : {false, true}) {
    SCOPED_TRACE(discard ? "discard" : "end");
    const std::filesystem::path microphone = dir_ / (discard ? "d-microphone.wav" : "e-microphone.wav");
    {
      auto writer = create_track_writer(microphone);
      ASSERT_TRUE(writer);
      const std::vector<float> second(48000, 0.25f);
      ASSERT_TRUE(append_to_track(*writer, second, 48000));
      auto tracks = recorder_.take_tracks->lock();
      ASSERT_TRUE(tracks);
      (*tracks)->microphone = std::move(*writer);
    }
    install(delivers(), true, AudioTake{"take-1", microphone, std::nullopt, 2000});
    if (discard) {
      EXPECT_TRUE(test::bounded_get(
          asio::co_spawn(runtime_.executor(), abort_recording(recorder_, runtime_), asio::use_future)));
    } else {
      auto ended = test::bounded_get(end());
      ASSERT_TRUE(ended);
      ASSERT_TRUE(ended->take);
      EXPECT_EQ(ended->take->id, "take-1");
      EXPECT_EQ(ended->take->end_ms, 3000u);
    }
    auto tracks = recorder_.take_tracks->lock();
    ASSERT_TRUE(tracks);
    EXPECT_FALSE((*tracks)->microphone);
    // The file was completed: a whole file whose header counts the second of audio.
    auto samples = native::read_recording_samples(microphone);
    ASSERT_TRUE(samples);
    EXPECT_EQ(samples->size(), 48000u);
  }
}

TEST_F(EndRecordingTest, AbortCancelsTheSessionTask) {
  auto never = [this]() -> asio::awaitable<SessionResult> {
    co_await clock_->sleep(std::chrono::hours(2));
    co_return SessionResult{};
  };
  install(never(), true);
  EXPECT_TRUE(test::bounded_get(
      asio::co_spawn(runtime_.executor(), abort_recording(recorder_, runtime_), asio::use_future)));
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

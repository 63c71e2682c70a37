/*
 * Runs the recorder's accessor coroutines on a real runtime with a hand-moved clock and checks
 * what they answer when no session is stored, when one is, while another coroutine holds the
 * session slot, and while a writer keeps replacing it. Tests set the state up by locking
 * recorder.session and filling or clearing the slot behind it. Coroutines are spawned with
 * use_future, so the test thread blocks for results while the runtime's threads do the work.
 */
#include "recorder/accessors.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "base/task_clock.h"

namespace brunq::recorder {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Answers {
  bool active = false;
  std::optional<std::string> meeting_id;
  std::optional<MeetingElapsed> elapsed;
  std::optional<std::string> owner;
  bool voice_note = false;
  bool take = false;
};

// The accessors are awaited one after another, so the answers fit together only if no one changes
// the session in between.
asio::awaitable<Answers> ask_all(Recorder& recorder) {
  Answers a;
  a.active = co_await recording_active(recorder);
  a.meeting_id = co_await current_meeting_id(recorder);
  a.elapsed = co_await current_meeting_elapsed(recorder);
  a.owner = co_await current_owner_user_id(recorder);
  a.voice_note = co_await recording_is_voice_note(recorder);
  a.take = co_await audio_take_active(recorder);
  co_return a;
}

template <typename T>
T run(base::Runtime& rt, asio::awaitable<T> task) {
  // get() blocks the calling thread and rethrows whatever the task threw, so call this from the
  // test thread, not from inside a coroutine.
  return asio::co_spawn(asio::make_strand(rt.context()), std::move(task), asio::use_future).get();
}

// The recorder's clock: moves only when a test moves it.
class RecorderClock {
 protected:
  // Shared with the runtime, and through it with the recorder, so advancing it here changes what
  // the accessors measure.
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
};

RecordingSession voice_note_session(base::TaskClock& clock) {
  RecordingSession s;
  s.meeting_id = "m-42";
  s.voice_note = true;
  // Ten seconds before the clock's present reading: without an advance the elapsed time is 10000
  // ms. The owner is left unset on purpose of the tests that expect none.
  s.started = clock.monotonic() - 10s;
  s.channels = {ChannelKind::Microphone};
  s.take = AudioTake{"take-1", "take-1-microphone.wav", std::nullopt, 0};
  return s;
}

// Takes the session by value so that the coroutine owns it while it waits for the lock.
asio::awaitable<void> store(Recorder& recorder, RecordingSession session) {
  auto slot = co_await recorder.session.lock();
  *slot = std::move(session);
}

class RecorderAccessors : public testing::Test, protected RecorderClock {};

TEST_F(RecorderAccessors, IdleAnswers) {
  base::Runtime rt(2, 1, "accessors", clock);
  Recorder recorder(rt.clock());
  Answers a = run(rt, ask_all(recorder));
  EXPECT_FALSE(a.active);
  EXPECT_EQ(a.meeting_id, std::nullopt);
  EXPECT_EQ(a.elapsed, std::nullopt);
  EXPECT_EQ(a.owner, std::nullopt);
  EXPECT_FALSE(a.voice_note);
  EXPECT_FALSE(a.take);
}

TEST_F(RecorderAccessors, ASessionIsAnsweredAndAnUnknownOwnerStaysNone) {
  base::Runtime rt(2, 1, "accessors", clock);
  Recorder recorder(rt.clock());
  run(rt, store(recorder, voice_note_session(*clock)));
  Answers a = run(rt, ask_all(recorder));
  EXPECT_TRUE(a.active);
  EXPECT_EQ(a.meeting_id, "m-42");
  ASSERT_TRUE(a.elapsed);
  EXPECT_EQ(a.elapsed->meeting_id, "m-42");
  EXPECT_EQ(a.elapsed->elapsed_ms, 10000u);
  EXPECT_EQ(a.owner, std::nullopt);  // the user could not be read at the start
  EXPECT_TRUE(a.voice_note);
  EXPECT_TRUE(a.take);
}

TEST_F(RecorderAccessors, ElapsedFollowsTheRecordersClockTruncated) {
  base::Runtime rt(2, 1, "accessors", clock);
  Recorder recorder(rt.clock());
  run(rt, store(recorder, voice_note_session(*clock)));
  // 10 s + 1.999999 s = 11999.999 ms, which truncates to 11999; rounding would give 12000.
  clock->advance(1999999us);
  auto elapsed = run(rt, current_meeting_elapsed(recorder));
  ASSERT_TRUE(elapsed);
  EXPECT_EQ(elapsed->elapsed_ms, 11999u);
}

TEST_F(RecorderAccessors, ElapsedIsZeroWhileTheClockReadsEarlierThanTheStart) {
  base::Runtime rt(2, 1, "accessors", clock);
  Recorder recorder(rt.clock());
  auto session = voice_note_session(*clock);
  // The difference is minus one hour; it must come out as 0, not as a huge unsigned number.
  session.started = clock->monotonic() + 1h;
  run(rt, store(recorder, std::move(session)));
  auto elapsed = run(rt, current_meeting_elapsed(recorder));
  ASSERT_TRUE(elapsed);
  EXPECT_EQ(elapsed->elapsed_ms, 0u);
}

TEST(ElapsedMs, WholeMillisecondsTruncatedNeverRounded) {
  const base::TaskClock::Monotonic start{std::chrono::seconds(100)};
  // The negative rows pin the floor at zero: -5s gives 0, not -5000 wrapped around.
  struct Case {
    std::chrono::nanoseconds after;
    std::uint64_t ms;
  } cases[] = {{1999900us, 1999}, {2s - 1ns, 1999}, {2s, 2000}, {0ns, 0}, {999999ns, 0}, {-5s, 0}, {-1ns, 0}};
  for (const auto& c : cases) EXPECT_EQ(elapsed_ms(start, start + c.after), c.ms) << c.after.count() << " ns";
}

// A start holds the slot; an accessor asked meanwhile answers after the release, with what the start left.
class WhileAStartHoldsTheSlot : public testing::TestWithParam<bool>, protected RecorderClock {};

TEST_P(WhileAStartHoldsTheSlot, AnAccessorAnswersAfterTheReleaseWithTheStoredSession) {
  const bool start_succeeds = GetParam();
  base::Runtime rt(2, 1, "accessors", clock);
  Recorder recorder(rt.clock());
  // Both coroutines share this strand, so they never run at the same time and their order is
  // fixed.
  auto strand = asio::make_strand(rt.context());
  auto start = [&]() -> asio::awaitable<std::future<Answers>> {
    auto slot = co_await recorder.session.lock();
    // The accessor begins now and runs on this strand until it waits for the slot.
    auto asked = asio::co_spawn(strand, ask_all(recorder), asio::use_future);
    // Goes to the back of the strand's queue, giving the accessor its turn to reach the held lock
    // before the slot is written.
    co_await asio::post(strand, asio::use_awaitable);
    if (start_succeeds) *slot = voice_note_session(*clock);
    // Hands the future out instead of waiting for it: the accessor needs the slot, which is
    // released only when this coroutine ends, so waiting here would deadlock.
    co_return asked;
  };
  auto asked = asio::co_spawn(strand, start(), asio::use_future).get();
  Answers a = asked.get();
  EXPECT_EQ(a.active, start_succeeds);
  EXPECT_EQ(a.meeting_id, start_succeeds ? std::optional<std::string>("m-42") : std::nullopt);
  EXPECT_EQ(a.voice_note, start_succeeds);
}

INSTANTIATE_TEST_SUITE_P(StartOutcome, WhileAStartHoldsTheSlot, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Stored" : "Failed");
                         });

// Starts and stops on several threads while accessors read: an accessor sees a whole session or none.
TEST_F(RecorderAccessors, ReadersOnSeveralThreadsSeeWholeSessionsOrNone) {
  base::Runtime rt(4, 1, "accessors", clock);
  Recorder recorder(rt.clock());
  constexpr int kRounds = 300;
  // Alternates by round: 0 stores "m-0", 1 clears it, 2 stores "m-2". The lock is released after
  // each round, so readers can get in between.
  auto writer = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto slot = co_await recorder.session.lock();
      if (*slot) {
        slot->reset();
      } else {
        auto s = voice_note_session(*clock);
        s.meeting_id = "m-" + std::to_string(i);
        s.owner_user_id = s.meeting_id;  // kept equal, so a torn read shows
        *slot = std::move(s);
      }
    }
  };
  auto reader = [&]() -> asio::awaitable<int> {
    int torn = 0;
    for (int i = 0; i < kRounds; ++i) {
      {
        // The inner scope releases the slot before the accessor below asks for it; still holding
        // it, the reader would wait for itself.
        auto slot = co_await recorder.session.lock();
        if (*slot && (*slot)->owner_user_id != (*slot)->meeting_id) ++torn;
      }
      if (auto elapsed = co_await current_meeting_elapsed(recorder); elapsed && elapsed->meeting_id.empty()) ++torn;
    }
    co_return torn;
  };
  std::vector<std::future<int>> readers;
  // Spawned without a strand, so readers and writer can run in parallel.
  for (int r = 0; r < 3; ++r) readers.push_back(asio::co_spawn(rt.executor(), reader(), asio::use_future));
  asio::co_spawn(rt.executor(), writer(), asio::use_future).get();
  // Collecting each reader also keeps the recorder and the lambdas alive until the last coroutine
  // using them has finished.
  for (auto& f : readers) EXPECT_EQ(f.get(), 0);
}

}  // namespace
}  // namespace brunq::recorder

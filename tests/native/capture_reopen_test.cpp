// A capture's reopening after a loss, on a fake line and a fake clock: the back-off for a device that opens and
// fails at once, its end once a stream records steadily, and a stop that is never told as a loss.
#include "native/capture_reopen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

namespace brunq::native {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = CaptureStatus::Kind;

const Clock::time_point kStart = Clock::time_point{} + 1000h;

// A capture's side on a fake clock: each attempt answers the next of `answers` (the last one again once they run
// out) and takes 10 ms; a wait lasts its whole length, or until news that comes `news_after` into a wait for it.
class FakeLine final : public ReopenSteps {
 public:
  std::vector<Reopened> answers{Reopened::Recording};
  std::function<void()> on_attempt;  // runs as an attempt starts
  std::function<void()> on_wait;     // runs as a wait starts
  Clock::duration news_after = 1h;
  Clock::time_point clock = kStart;
  bool stop = false;
  std::vector<Clock::time_point> attempts;
  std::vector<bool> recording_again_told;

  Reopened reopen() override {
    attempts.push_back(clock);
    if (on_attempt) on_attempt();
    clock += 10ms;
    const std::size_t i = std::min(attempts.size(), answers.size()) - 1;
    return answers[i];
  }
  void wait(Clock::duration longest, bool news) override {
    if (on_wait) on_wait();
    clock += news ? std::min(longest, news_after) : longest;
  }
  bool stopping() const override { return stop; }
  std::string recorded() const override { return "Desk Mic"; }
  void recording_again(bool told) override { recording_again_told.push_back(told); }
};

struct Told {
  std::vector<CaptureStatus> statuses;
  CaptureStatusSink sink() {
    return [this](const CaptureStatus& s) { statuses.push_back(s); };
  }
  int count(Kind kind) const {
    int n = 0;
    for (const auto& s : statuses) n += s.kind == kind ? 1 : 0;
    return n;
  }
};

// A device that opens and fails at once, again and again: each stream fails 10 ms after it was opened, without
// audio. The first loss is retried at once (for a capture of the default) or on the server's news; every later
// one waits 250 ms, doubled each time up to 4 s, and tells the loss and the return once each.
TEST(CaptureReopener, ADeviceThatFailsAtOnceIsLeftAloneLongerEachTimeUpTo4s) {
  for (const bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "a capture of the default" : "a named device");
    FakeLine line;
    line.news_after = 20ms;  // the device's return is told by the server at once
    Told told;
    CaptureReopener reopener(AudioSource::Microphone);
    reopener.opened();
    std::vector<Clock::duration> gaps;  // from each failure to the next attempt
    for (int loss = 0; loss < 9; ++loss) {
      line.clock += 10ms;  // the stream's life
      const auto failed_at = line.clock;
      const std::size_t attempts = line.attempts.size();
      ASSERT_TRUE(reopener.sit_out_loss(line, "gone", at_once, told.sink()));
      ASSERT_EQ(line.attempts.size(), attempts + 1);
      gaps.push_back(line.attempts.back() - failed_at);
    }
    const Clock::duration first = at_once ? 0ms : 20ms;
    EXPECT_EQ(gaps, (std::vector<Clock::duration>{first, 250ms, 500ms, 1s, 2s, 4s, 4s, 4s, 4s}));
    // Every loss but a first one taken up again at once is told, and its return with it.
    EXPECT_EQ(told.count(Kind::Lost), at_once ? 8 : 9);
    EXPECT_EQ(told.count(Kind::Back), at_once ? 8 : 9);
    ASSERT_FALSE(told.statuses.empty());
    EXPECT_EQ(told.statuses.front().message, "gone");
    EXPECT_EQ(told.statuses.back().message, "Desk Mic");
  }
}

// The back-off ends once a reopened stream has delivered audio for 5 s: its loss is retried at once. Audio for
// less than that leaves it growing.
TEST(CaptureReopener, AStreamThatDeliveredAudioFor5sEndsTheBackOff) {
  struct Case {
    Clock::duration audio;  // how long the last stream delivered audio
    Clock::duration gap;    // from its failure to the next attempt
  };
  for (const Case& c : {Case{5s, 0ms}, Case{60s, 0ms}, Case{4900ms, 1s}, Case{0ms, 1s}}) {
    SCOPED_TRACE(testing::Message() << "audio for " << c.audio / 1ms << " ms");
    FakeLine line;
    Told told;
    CaptureReopener reopener(AudioSource::System);
    reopener.opened();
    // Three quick losses: the next would wait 1 s.
    for (int loss = 0; loss < 3; ++loss) {
      line.clock += 10ms;
      ASSERT_TRUE(reopener.sit_out_loss(line, "gone", true, told.sink()));
    }
    line.clock += 100ms;
    for (auto at = line.clock; at <= line.clock + c.audio; at += 40ms) reopener.heard(at);
    line.clock += c.audio;
    const auto failed_at = line.clock;
    const auto lost_before = told.count(Kind::Lost);
    ASSERT_TRUE(reopener.sit_out_loss(line, "gone", true, told.sink()));
    EXPECT_EQ(line.attempts.back() - failed_at, c.gap);
    // Taken up again at once: nothing told.
    EXPECT_EQ(told.count(Kind::Lost) - lost_before, c.gap == 0ms ? 0 : 1);
  }
}

// A stop that comes while the capture sits out a loss or opens its device again is no loss: the capture ends
// without telling one (the stop's own "stopped" answer never reaches a page), and makes no further attempt.
TEST(CaptureReopener, AStopWhileReopeningIsNeverToldAsALoss) {
  struct Case {
    const char* name;
    Reopened answer;
    bool stop_in_attempt;  // the stop flag is set while the attempt runs
  };
  for (const Case& c : {Case{"the attempt saw the stop", Reopened::Stopped, true},
                        Case{"the attempt failed as the stop came", Reopened::Failed, true},
                        Case{"the attempt answered stopped", Reopened::Stopped, false}}) {
    for (const bool at_once : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.name << (at_once ? ", default" : ", named"));
      FakeLine line;
      line.answers = {c.answer};
      line.news_after = 20ms;
      if (c.stop_in_attempt) line.on_attempt = [&] { line.stop = true; };
      Told told;
      CaptureReopener reopener(AudioSource::System);
      reopener.opened();
      line.clock += 10s;
      EXPECT_FALSE(reopener.sit_out_loss(line, "gone", at_once, told.sink()));
      EXPECT_EQ(line.attempts.size(), 1u);
      // A named device's loss was told before its first attempt: a real loss. Nothing is told after the stop.
      EXPECT_EQ(told.count(Kind::Lost), at_once ? 0 : 1);
      EXPECT_EQ(told.count(Kind::Back), 0);
    }
  }
}

// The stop set while the capture waits out its back-off: the loss was told before the wait, and no attempt is
// made after it.
TEST(CaptureReopener, AStopDuringTheBackOffEndsItWithoutAnAttempt) {
  FakeLine line;
  Told told;
  CaptureReopener reopener(AudioSource::Microphone);
  reopener.opened();
  line.clock += 10ms;
  ASSERT_TRUE(reopener.sit_out_loss(line, "gone", true, told.sink()));
  line.clock += 10ms;
  line.on_wait = [&] { line.stop = true; };
  EXPECT_FALSE(reopener.sit_out_loss(line, "gone", true, told.sink()));
  EXPECT_EQ(line.attempts.size(), 1u);
  EXPECT_EQ(told.count(Kind::Lost), 1);
  EXPECT_EQ(told.count(Kind::Back), 0);
}

}  // namespace
}  // namespace brunq::native

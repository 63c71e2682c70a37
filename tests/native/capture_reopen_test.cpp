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
// one waits 250 ms, doubled each time up to 4 s. A named device tells each loss and return; a capture of the
// default that opens a default again after the wait tells nothing, as nothing was lost.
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
    EXPECT_EQ(told.count(Kind::Lost), at_once ? 0 : 9);
    EXPECT_EQ(told.count(Kind::Back), at_once ? 0 : 9);
    if (!at_once) {
      EXPECT_EQ(told.statuses.front().message, "gone");
      EXPECT_EQ(told.statuses.back().message, "Desk Mic");
    }
  }
}

// A capture of the default is lost when no default can be opened: after its back-off, a failed attempt tells the
// loss (before the wait for the server's news, not before the back-off), and the next that records tells the
// return. A named device tells the loss before the back-off.
TEST(CaptureReopener, ADefaultIsToldLostOnlyWhenNoDefaultOpens) {
  for (const bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "a capture of the default" : "a named device");
    FakeLine line;
    line.news_after = 20ms;
    Told told;
    CaptureReopener reopener(AudioSource::Microphone);
    reopener.opened();
    line.clock += 10ms;
    ASSERT_TRUE(reopener.sit_out_loss(line, "gone", at_once, told.sink()));  // the first loss: no back-off
    const std::size_t before = told.statuses.size();
    // The second quick loss waits 250 ms; the attempt after it finds nothing, the one after the news records.
    line.answers = {Reopened::Recording, Reopened::Failed, Reopened::Recording};
    std::vector<std::size_t> attempts_when_told;
    line.clock += 10ms;
    const auto failed_at = line.clock;
    ASSERT_TRUE(reopener.sit_out_loss(line, "gone", at_once, [&](const CaptureStatus& s) {
      attempts_when_told.push_back(line.attempts.size());
      told.statuses.push_back(s);
    }));
    ASSERT_EQ(told.statuses.size(), before + 2);
    EXPECT_EQ(told.statuses[before].kind, Kind::Lost);
    EXPECT_EQ(told.statuses[before + 1].kind, Kind::Back);
    // The loss is told after the failed attempt for the default, before any for a named device.
    EXPECT_EQ(attempts_when_told.front(), at_once ? 2u : 1u);
    EXPECT_EQ(line.attempts.at(1) - failed_at, 250ms);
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
    ASSERT_TRUE(reopener.sit_out_loss(line, "gone", true, told.sink()));
    EXPECT_EQ(line.attempts.back() - failed_at, c.gap);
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

// The stop set while the capture waits out its back-off: no attempt is made after it. A named device's loss was
// told before the wait; a capture of the default never found itself without a default, so it tells nothing.
TEST(CaptureReopener, AStopDuringTheBackOffEndsItWithoutAnAttempt) {
  for (const bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "a capture of the default" : "a named device");
    FakeLine line;
    line.news_after = 20ms;
    CaptureReopener reopener(AudioSource::Microphone);
    reopener.opened();
    line.clock += 10ms;
    ASSERT_TRUE(reopener.sit_out_loss(line, "gone", at_once, {}));
    line.clock += 10ms;
    line.on_wait = [&] { line.stop = true; };
    Told told;
    EXPECT_FALSE(reopener.sit_out_loss(line, "gone", at_once, told.sink()));
    EXPECT_EQ(line.attempts.size(), 1u);
    EXPECT_EQ(told.count(Kind::Lost), at_once ? 0 : 1);
    EXPECT_EQ(told.count(Kind::Back), 0);
  }
}

}  // namespace
}  // namespace brunq::native

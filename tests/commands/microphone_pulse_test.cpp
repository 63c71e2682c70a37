// The microphone commands over the PulseAudio back ends, against a private daemon: the list, the meter on a
// speaking source, device failures, and the sound server's refusal as the microphone permission.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "commands/level_meter.h"
#include "commands/microphone_commands.h"
#include "core/app_state.h"
#include "core/config.h"
#include "host/event_sink.h"
#include "native/linux/linux_platform.h"
#include "native/linux/pulse_audio.h"
#include "support/pulse_daemon.h"

namespace brunq::commands {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::PulseDaemon;

// Written by the meter's thread and read by the test under mutex. The arrival time is kept beside
// each payload so that a test can measure how long a window lasted.
struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<Clock::time_point, nlohmann::json>> levels;
};

// The daemon, the state and the event list live as long as one test. Tests add sources to the
// daemon, start a meter on one of them by its description and wait on the events the sink
// collects.
class PulseMeter : public ::testing::Test {
 protected:
  void SetUp() override {
    BRUNQ_REQUIRE_PULSE_DAEMON(daemon);
    // Assigned after the daemon check, so the real back ends are only put to use with a private
    // server up.
    state->platform = native::linux_platform();
    sink = std::make_shared<host::EventSink>(
        [got = received](std::string_view, std::string_view event, const nlohmann::json& payload) {
          if (event != kLevelsEvent) return;
          std::lock_guard g(got->mutex);
          got->levels.emplace_back(Clock::now(), payload);
          got->cv.notify_all();
        });
  }
  // Runs before the members are destroyed, so the captures end while their sound server is still
  // there. Without a meter this does nothing.
  void TearDown() override { (void)stop_level_meter(*state); }

  // Waits until `done` holds for the events so far (at most `timeout`); gives them.
  std::vector<std::pair<Clock::time_point, nlohmann::json>> events_until(
      const std::function<bool(const std::vector<std::pair<Clock::time_point, nlohmann::json>>&)>& done,
      std::chrono::milliseconds timeout = 10s) {
    std::unique_lock g(received->mutex);
    // done runs with the mutex held, so it must not call event_count() or this method again: the
    // mutex is not recursive. After a timeout the events so far are returned, and the caller has
    // to check them.
    received->cv.wait_for(g, timeout, [&] { return done(received->levels); });
    return received->levels;
  }
  std::size_t event_count() {
    std::lock_guard g(received->mutex);
    return received->levels.size();
  }

  // The first member, so the last to be destroyed.
  PulseDaemon daemon;
  std::shared_ptr<core::AppState> state = std::make_shared<core::AppState>(core::app_config(), nullptr, std::nullopt);
  std::shared_ptr<Received> received = std::make_shared<Received>();
  std::shared_ptr<host::EventSink> sink;
};

TEST_F(PulseMeter, ListsSourcesInTheServersOrderWithTheDefaultMarked) {
  ASSERT_TRUE(list_microphones(*state->platform.audio_devices).has_value());
  // A server without any source gives an empty list, not an error.
  EXPECT_EQ(list_microphones(*state->platform.audio_devices)->dump(), "[]");

  // A null sink brings a monitor source along, so the list below has something to filter out.
  ASSERT_TRUE(daemon.add_null_sink("speakers", "Speakers"));
  ASSERT_TRUE(daemon.add_pipe_source("desk", "Desk Mic", "s16le", 44100, 1));
  ASSERT_TRUE(daemon.add_pipe_source("headset", "Headset", "s16le", 44100, 1));
  // Names the second source, so the mark can't be right merely by falling on the first entry.
  ASSERT_TRUE(daemon.set_default_source("headset"));
  auto list = list_microphones(*state->platform.audio_devices);
  ASSERT_TRUE(list) << list.error();
  // The sink's monitor (the computer's audio) is no microphone.
  EXPECT_EQ(list->dump(), R"([{"name":"Desk Mic","is_default":false},{"name":"Headset","is_default":true}])");
}

TEST_F(PulseMeter, ReportsSpeechAboveZeroAndSilenceAsZero) {
  ASSERT_TRUE(daemon.add_null_sink("speakers", "Speakers"));
  auto speech = daemon.add_pipe_source("speech", "Speech Mic", "s16le", 44100, 1);
  ASSERT_TRUE(speech);
  auto silent = daemon.add_pipe_source("quiet", "Quiet Mic", "s16le", 44100, 1);
  ASSERT_TRUE(silent);
  auto feed = daemon.feed_speech(*speech, "Good morning everyone, this is a test of the meeting recorder.");
  ASSERT_TRUE(feed);

  // Taken before the start, so the time measured below includes all of the first window.
  const auto started = Clock::now();
  auto answer = start_level_meter(*state, "Speech Mic", sink);
  ASSERT_TRUE(answer) << answer.error();
  // The computer's audio is the default sink's monitor; nothing plays into it.
  EXPECT_EQ((*answer)["system"], "default_output") << answer->dump();
  EXPECT_TRUE((*answer)["system_error"].is_null()) << answer->dump();

  auto heard = events_until([](const auto& got) {
    return std::any_of(got.begin(), got.end(), [](const auto& e) {
      // The type is checked first because a level can be null, and get<double>() throws on null.
      return e.second["microphone"].is_number() && e.second["microphone"].template get<double>() > 0.01;
    });
  });
  ASSERT_FALSE(heard.empty());
  EXPECT_GE(heard.front().first - started, 100ms) << "the first window lasts at least 100 ms";
  // System audio was captured, so its level is a number in each event, even if that number is 0.
  for (const auto& [at, levels] : heard) EXPECT_TRUE(levels["system"].is_number()) << levels.dump();
  // Needed although the wait looked for the same thing, because the wait also returns when its
  // time is up.
  EXPECT_TRUE(std::any_of(heard.begin(), heard.end(),
                          [](const auto& e) { return e.second["microphone"].template get<double>() > 0.01; }));

  // A source nobody writes into: only zeros. The earlier meter's captures stop with this start.
  auto quiet = start_level_meter(*state, "Quiet Mic", sink);
  ASSERT_TRUE(quiet) << quiet.error();
  // Counted once the second start has returned, so events up to this point are left out of the
  // check.
  const std::size_t before = event_count();
  auto after = events_until([&](const auto& got) { return got.size() >= before + 5; });
  ASSERT_GE(after.size(), before + 5);
  // Two further events are passed over in case they still carry speech; the later ones must be
  // exactly 0.
  for (std::size_t i = before + 2; i < after.size(); ++i) EXPECT_EQ(after[i].second["microphone"], 0) << i;
}

TEST_F(PulseMeter, AnUnknownDeviceFailsAndNoLevelsFollow) {
  ASSERT_TRUE(daemon.add_pipe_source("desk", "Desk Mic", "s16le", 44100, 1));
  auto answer = start_level_meter(*state, "Nothing Here", sink);
  ASSERT_FALSE(answer);
  // The same text as with the fakes, so callers see one message whichever back end runs.
  EXPECT_EQ(answer.error(), "no audio device: Nothing Here");
  auto slot = state->level_meter.lock();
  ASSERT_TRUE(slot);
  EXPECT_FALSE(slot->get().has_value());
  // 300 ms spans several windows of about 100 ms, so a meter left running would have shown up.
  EXPECT_TRUE(events_until([](const auto& got) { return !got.empty(); }, 300ms).empty());
}

TEST_F(PulseMeter, StopWithoutAMeterSucceeds) { EXPECT_TRUE(stop_level_meter(*state)); }

TEST(PulsePermission, ARefusingServerDeniesAndNoServerDoesNot) {
  // One object asks about three daemons in turn and has to answer differently, so it can't hold on
  // to its first answer.
  native::pulse::PulseMicrophoneConsent consent;
  {
    // The daemon demands a cookie that the client doesn't present, so the connection is refused.
    PulseDaemon refusing(PulseDaemon::Options{.require_cookie = true});
    BRUNQ_REQUIRE_PULSE_DAEMON(refusing);
    EXPECT_TRUE(consent.platform_denies()) << refusing.log_text();
    EXPECT_FALSE(microphone_allowed(consent));
  }
  {
    PulseDaemon open;
    BRUNQ_REQUIRE_PULSE_DAEMON(open);
    EXPECT_FALSE(consent.platform_denies());
    EXPECT_TRUE(microphone_allowed(consent));
  }
  // The socket of a daemon that is gone: no server answers, and that is no refusal.
  PulseDaemon gone;
  BRUNQ_REQUIRE_PULSE_DAEMON(gone);
  // SIGKILL can't be caught, so the daemon has no chance to remove its socket.
  ASSERT_TRUE(gone.kill_daemon(SIGKILL));
  const auto asked = Clock::now();
  EXPECT_TRUE(microphone_allowed(consent));
  EXPECT_LT(Clock::now() - asked, 10s);  // bounded, whatever the machine's load
  // No stored consent value exists here, which leaves platform_denies() as the one thing that can
  // make microphone_allowed() refuse.
  EXPECT_EQ(consent.read_consent_value(native::ConsentRoot::LocalMachine, kMicrophoneConsentKey), std::nullopt);
}

}  // namespace
}  // namespace brunq::commands

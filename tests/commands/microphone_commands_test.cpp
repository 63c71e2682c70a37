// The microphone commands over the scripted fakes: the meter's arithmetic window by window, system audio
// that does not start, replacing and stopping a meter, the lock, and the microphone permission.
#include "commands/microphone_commands.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "commands/level_meter.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "core/config.h"
#include "host/event_sink.h"
#include "native/fake/fake_platform.h"
#include "support/test_context.h"

namespace brunq::commands {
namespace {

using namespace std::chrono_literals;
using native::fake::FakeEnd;
using native::fake::FakeStart;
using native::fake::FakeStream;
using Chunks = std::vector<std::vector<float>>;
constexpr float kInf = std::numeric_limits<float>::infinity();
// NaN is unequal even to itself, so the tests look for null in the output instead of comparing
// values.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// The "brunq://levels" payloads as written, shared with the sink so a meter thread never outlives it.
struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by mutex. Kept as dumped text so that tests compare the exact number format and key
  // order, not just the values.
  std::vector<std::string> payloads;
};

// One meter run: the fakes supply the captures, the sink files each levels event into received,
// and the helpers wait for those events or look at the state's slot. The meter reports from its
// own thread, so tests read events through payloads() and not from received directly.
struct Meter {
  Meter() {
    // The captures come from the state's platform, so the fakes must be in place before start() is
    // called.
    state->platform = fakes.platform();
    // The callback captures the shared pointer, not this, so it doesn't depend on the fixture's
    // lifetime.
    sink = std::make_shared<host::EventSink>(
        [got = received](std::string_view, std::string_view event, const nlohmann::json& payload) {
          if (event != kLevelsEvent) return;
          std::lock_guard g(got->mutex);
          got->payloads.push_back(payload.dump());
          got->cv.notify_all();
        });
  }
  // Stops the meter before the fixture lets go of its sink. The result is dropped because a
  // poisoned slot makes the stop fail, and teardown has to go on regardless.
  ~Meter() {
    (void)stop_level_meter(*state);
    sink.reset();
  }

  // Flattens the answer to its JSON text so that a test can compare it with one literal. The sink
  // is passed without being moved from, which lets a second start use it again.
  std::expected<std::string, std::string> start(std::optional<std::string> microphone = std::nullopt) {
    auto r = start_level_meter(*state, std::move(microphone), sink);
    if (!r) return std::unexpected(r.error());
    return r->dump();
  }
  // The first `n` payloads; fewer when they don't come in time.
  std::vector<std::string> payloads(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    // Nothing is consumed: each call counts from the very first event of the fixture, so after a
    // second start the list still begins with the first meter's payloads.
    std::unique_lock g(received->mutex);
    // The predicate covers events that came before the wait as well as spurious wakeups. Running
    // into the timeout is not an error here, which lets a test pass a short one to show that
    // nothing arrives.
    received->cv.wait_for(g, timeout, [&] { return received->payloads.size() >= n; });
    auto got = received->payloads;
    if (got.size() > n) got.resize(n);
    return got;
  }
  // False for a running meter and also for a poisoned lock, so true means that the slot was
  // readable and empty.
  bool slot_empty() {
    auto slot = state->level_meter.lock();
    return slot && !slot->get().has_value();
  }

  // Declared before state, so it is destroyed after the state that holds its platform.
  native::fake::FakePlatform fakes;
  std::shared_ptr<core::AppState> state = std::make_shared<core::AppState>(core::app_config(), nullptr, std::nullopt);
  std::shared_ptr<Received> received = std::make_shared<Received>();
  std::shared_ptr<host::EventSink> sink;
};

// After its chunks the stream stays open without sending more. Later windows are therefore silent,
// where a closed channel would end the meter.
FakeStream scripted(Chunks chunks, std::uint16_t channels = 1) {
  return FakeStream{.channels = channels, .chunks = std::move(chunks), .after_chunks = FakeEnd::Stall};
}

// A source that fails to start is reported as null, which differs from the 0 of a source that runs
// but is silent.
FakeStream unavailable() { return FakeStream{.start = FakeStart::Fail}; }

TEST(ChunkLevel, RootMeanSquareSummedInSinglePrecisionInSampleOrder) {
  // No samples means level 0, not a division by zero.
  EXPECT_EQ(chunk_level({}), 0.0f);
  const std::vector<float> halves = {0.5f, -0.5f, 0.5f, -0.5f};
  // Four squares of 0.25 add up to 1, the mean is 0.25 and its root 0.5. The signs cancel in a
  // plain average but not here.
  EXPECT_EQ(chunk_level(halves), 0.5f);
  // 1e8 first swallows each later 1 in single precision; summed in another order or width they would count.
  std::vector<float> big_first(17, 1.0f);
  // Its square is 1e8, where neighbouring floats are 8 apart. Adding 1 rounds back to 1e8 each
  // time, so all sixteen ones are lost and the sum stays at 1e8.
  big_first[0] = 1.0e4f;
  EXPECT_EQ(chunk_level(big_first), std::sqrt(1.0e8f / 17.0f));
  std::vector<float> big_last(17, 1.0f);
  // Here the ones add up to 16 first, and 1e8 + 16 can be held exactly by a float, so the sum and
  // the level come out different.
  big_last[16] = 1.0e4f;
  EXPECT_NE(chunk_level(big_last), chunk_level(big_first));
}

TEST(LevelNumber, ShortestFormThatReadsBackToTheFloat) {
  // Widened to double and printed in full, the float would read 0.10000000149011612.
  EXPECT_EQ(level_number(0.1f).dump(), "0.1");
  // Zero has no fraction part, so the payload literals in the meter tests say 0 and not 0.0.
  EXPECT_EQ(level_number(0.0f).dump(), "0");
  EXPECT_EQ(level_number(0.70710677f).dump(), "0.70710677");
  // JSON has no infinity or NaN, so both become null.
  EXPECT_TRUE(level_number(kInf).is_null());
  EXPECT_TRUE(level_number(kNan).is_null());
  // Across a spread of values the text is the float's own shortest form and reads back to it.
  for (float v = 1.0e-7f; v < 2.0f; v *= 1.37f) {
    const std::string text = level_number(v).dump();
    char expected[32];
    auto [end, ec] = std::to_chars(expected, expected + sizeof expected, v);
    ASSERT_EQ(ec, std::errc{});
    // to_chars writes no terminating zero, so the string is cut at the end pointer it returns.
    EXPECT_EQ(text, std::string(expected, end)) << v;
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), v) << text;
  }
}

// The thread ends by itself: when an emission fails though chunks keep coming, and when its channel closes.
TEST(LevelMeterThread, EndsWhenAnEmissionFailsOrItsChannelCloses) {
  {
    // tx stays open and nothing is sent in this block, so the one emission comes from a window
    // without chunks, and only the false it returns can end the thread.
    auto [tx, rx] = native::make_capture_channel();
    int emitted = 0;
    // The receiver is moved into the thread and from there into the meter, so no copy stays behind
    // to keep the channel open for the send checked below.
    std::thread meter([&emitted, rx = std::move(rx)]() mutable {
      level_meter_thread(std::move(rx), true, [&emitted](const nlohmann::json&) {
        ++emitted;
        return false;
      });
    });
    meter.join();
    // Reading the plain int is free of a race because join() came first. Exactly 1 means that the
    // meter doesn't try again after a failed emission.
    EXPECT_EQ(emitted, 1);
    EXPECT_FALSE(tx.send(native::AudioChunk{.samples = {0.5f}})) << "the receiver went with the thread";
  }
  {
    auto [tx, rx] = native::make_capture_channel();
    int emitted = 0;
    std::thread meter([&emitted, rx = std::move(rx)]() mutable {
      // This callback would return true, so the end of the thread has to come from the closed
      // channel.
      level_meter_thread(std::move(rx), false, [&emitted](const nlohmann::json&) { return ++emitted > 0; });
    });
    ASSERT_TRUE(tx.send(native::AudioChunk{.samples = {0.5f}}));
    // Dropping the sender right after the chunk closes the channel while the first window is still
    // open.
    tx.reset();
    meter.join();
    EXPECT_EQ(emitted, 0) << "a window cut short by the close is not reported";
  }
}

// Each row's chunks are all sent at the start, so they fall into the first window; the second has none.
TEST(LevelMeter, WindowsFromScriptedChunks) {
  struct Row {
    const char* name;
    FakeStream microphone;
    FakeStream system;
    const char* first;
    const char* second;
  };
  // In the last row the levels are 0.1, 0.5, not a number, and 0.25: the third is skipped and the
  // maximum is 0.5. In the second row the infinite level makes the whole window null, even though
  // an ordinary 0.25 chunk follows it.
  const Row rows[] = {
      {"an empty chunk", scripted({{}}), unavailable(), R"({"microphone":0,"system":null})",
       R"({"microphone":0,"system":null})"},
      {"an infinite sample is null for its window only", scripted({{0.5f, kInf}, {0.25f}}),
       scripted({{0.1f, 0.1f}}, 2), R"({"microphone":null,"system":0.1})", R"({"microphone":0,"system":0})"},
      {"no microphone chunks", scripted({}), scripted({{0.5f, -0.5f}}, 2), R"({"microphone":0,"system":0.5})",
       R"({"microphone":0,"system":0})"},
      {"the largest chunk wins and a chunk that is not a number is left out",
       scripted({{0.1f}, {0.5f, -0.5f}, {kNan, 1.0f}, {0.25f}}), unavailable(), R"({"microphone":0.5,"system":null})",
       R"({"microphone":0,"system":null})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new meter for each row, so payloads(2) can't pick up events from the row before.
    Meter m;
    m.fakes.audio_capture->set_microphone(row.microphone);
    m.fakes.audio_capture->set_system_audio(row.system);
    ASSERT_TRUE(m.start());
    auto got = m.payloads(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], row.first);
    // The second window proves that the maximum, and an infinity with it, is reset between
    // windows.
    EXPECT_EQ(got[1], row.second);
  }
}

TEST(LevelMeter, SystemAudioThatDoesNotStartIsReportedAndNullInEveryEvent) {
  Meter m;
  // Chunks repeat every 10 ms, far more often than windows end, so none of the payloads checked
  // should come from an empty window.
  m.fakes.audio_capture->set_microphone(FakeStream{.chunks = FakeStream::tone(48000, 1, 440, 480, 1),
                                                   .interval = 10ms, .after_chunks = FakeEnd::Repeat});
  m.fakes.audio_capture->set_system_audio(
      FakeStream{.start = FakeStart::Fail, .start_error = native::NativeError::audio("no loopback")});
  // The start as a whole succeeds: a failure of system audio is put into the answer and the
  // microphone is metered alone.
  EXPECT_EQ(m.start(), R"({"system":null,"system_error":"audio: no loopback"})");
  for (const auto& payload : m.payloads(3)) {
    auto levels = nlohmann::json::parse(payload);
    EXPECT_GT(levels["microphone"].get<double>(), 0.3) << payload;
    EXPECT_TRUE(levels["system"].is_null()) << payload;
  }
}

TEST(LevelMeter, TheAnswerNamesTheSystemAudioMode) {
  Meter m;
  m.fakes.audio_capture->set_system_audio(FakeStream{.mode = native::SystemAudioMode::AllButBrunq});
  EXPECT_EQ(m.start(), R"({"system":"all_but_brunq","system_error":null})");
  // One capture thread for the microphone and one for system audio.
  EXPECT_EQ(m.fakes.audio_capture->live_threads(), 2);
  ASSERT_TRUE(stop_level_meter(*m.state));
  EXPECT_TRUE(m.slot_empty());
  // Checked without waiting: stopping returns only once both capture threads have ended.
  EXPECT_EQ(m.fakes.audio_capture->live_threads(), 0);
}

TEST(LevelMeter, AMicrophoneFailureLeavesNoMeter) {
  Meter m;
  m.fakes.audio_capture->set_devices({"Desk Mic"}, "Desk Mic");
  EXPECT_EQ(m.start("Headset"), std::unexpected(std::string("no audio device: Headset")));
  EXPECT_TRUE(m.slot_empty());
  // The microphone is opened first, so when it fails there is no system capture to undo.
  EXPECT_EQ(m.fakes.audio_capture->starts(native::AudioSource::System), 0);
  // A start that never reports.
  m.fakes.audio_capture->set_start_timeout(50ms);
  m.fakes.audio_capture->set_microphone(FakeStream{.start = FakeStart::Stall});
  EXPECT_EQ(m.start(), std::unexpected(std::string("audio: microphone did not start within 5 s")));
  EXPECT_TRUE(m.slot_empty());
  // The stalled start's thread may outlast the failed call, so it is given time to end.
  EXPECT_TRUE(m.fakes.audio_capture->wait_until_idle(5s));
  // Covers both failed starts, since the received events are never cleared.
  EXPECT_TRUE(m.payloads(1, 300ms).empty());
}

TEST(LevelMeter, ASecondStartStopsTheFirstMetersCaptures) {
  Meter m;
  m.fakes.audio_capture->set_microphone(FakeStream{.chunks = {{0.5f}}, .interval = 5ms, .after_chunks = FakeEnd::Repeat});
  ASSERT_TRUE(m.start());
  // Fetched before the second start, after which the fake's last flags belong to the new captures.
  auto first_mic = m.fakes.audio_capture->last_stop_flag(native::AudioSource::Microphone);
  auto first_system = m.fakes.audio_capture->last_stop_flag(native::AudioSource::System);
  // Makes sure the first meter was really reporting before it is replaced.
  ASSERT_EQ(m.payloads(1).size(), 1u);

  m.fakes.audio_capture->set_microphone(scripted({}));
  ASSERT_TRUE(m.start());
  EXPECT_TRUE(first_mic->load());
  EXPECT_TRUE(first_system->load());
  // Two and not four: the old captures have already ended when the second start returns.
  EXPECT_EQ(m.fakes.audio_capture->live_threads(), 2);
  // The first meter's thread has ended with its channel: from the new meter on, only silence is reported.
  auto got = m.payloads(6);
  ASSERT_EQ(got.size(), 6u);
  // The first three payloads are left unchecked because they may still hold the first meter's 0.5.
  for (std::size_t i = 3; i < got.size(); ++i) EXPECT_EQ(got[i], R"({"microphone":0,"system":0})");
}

TEST(LevelMeter, APoisonedSlotChangesNothing) {
  Meter m;
  m.state->level_meter.poison();
  EXPECT_EQ(m.start(), std::unexpected(std::string("poisoned lock: another task failed inside")));
  EXPECT_EQ(stop_level_meter(*m.state), std::unexpected(std::string("poisoned lock: another task failed inside")));
  // The lock is tried before a device is opened, so a poisoned slot doesn't leave a capture
  // running.
  EXPECT_EQ(m.fakes.audio_capture->starts(native::AudioSource::Microphone), 0);
}

// The commands as the dispatcher calls them.
struct Commands {
  Commands() {
    register_microphone_commands(registry);
    state->platform = fakes.platform();
  }
  // Builds the call with a state and a context, both of which live until the command returns. The
  // name must be registered with a sync body, because the lookup isn't checked.
  core::CommandResult sync(const char* name, nlohmann::json args = nlohmann::json::object()) {
    test::TestContext context(state);
    core::CommandCall call{name, std::move(args)};
    call.state = state;
    call.context = &context;
    return registry.find(name)->sync(call);
  }
  native::fake::FakePlatform fakes;
  std::shared_ptr<core::AppState> state = std::make_shared<core::AppState>(core::app_config(), nullptr, std::nullopt);
  core::CommandRegistry registry;
};

TEST(MicrophoneCommands, ListInTheSystemsOrderWithTheDefaultMarked) {
  Commands c;
  c.fakes.audio_devices->set({"Desk Mic", "Headset", "Desk Mic"}, "Desk Mic");
  // The default is matched by name, so both devices called "Desk Mic" are marked.
  EXPECT_EQ(c.sync("list_microphones").value().dump(),
            R"([{"name":"Desk Mic","is_default":true},{"name":"Headset","is_default":false},)"
            R"({"name":"Desk Mic","is_default":true}])");
  // A default that isn't in the list marks nothing and is no error.
  c.fakes.audio_devices->set({"Desk Mic"}, "Gone");
  EXPECT_EQ(c.sync("list_microphones").value().dump(), R"([{"name":"Desk Mic","is_default":false}])");
  c.fakes.audio_devices->set({}, std::nullopt);
  EXPECT_EQ(c.sync("list_microphones").value().dump(), "[]");
  c.fakes.audio_devices->fail_with(native::NativeError::audio("A backend-specific error has occurred: gone"));
  EXPECT_EQ(c.sync("list_microphones").error(), "audio: A backend-specific error has occurred: gone");
}

TEST(MicrophoneCommands, StopWithoutAMeterAnswersNull) {
  Commands c;
  EXPECT_TRUE(c.sync("stop_level_meter").value().is_null());
  // A null microphone is the default input.
  auto started = c.sync("start_level_meter", {{"microphone", nullptr}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(c.fakes.audio_capture->last_device_name(), std::nullopt);
  EXPECT_TRUE(c.sync("stop_level_meter").value().is_null());
  EXPECT_EQ(c.fakes.audio_capture->live_threads(), 0);
}

TEST(MicrophoneCommands, OpeningTheSettingsSaysThereAreNone) {
  Commands c;
  const core::Command* open = c.registry.find("open_microphone_settings");
  ASSERT_TRUE(open && open->async);
  boost::asio::io_context io;
  std::optional<core::CommandResult> answer;
  // The call carries no state, host or context, so this command has to answer without them.
  boost::asio::co_spawn(io, open->async_body(core::CommandCall{"open_microphone_settings"}),
                        [&](std::exception_ptr, core::CommandResult r) { answer = std::move(r); });
  io.run();
  // Two conditions in one: the handler ran, and what it got is an error.
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error(), "not supported on this platform: microphone settings");
}

TEST(MicrophonePermission, ConsentValuesAreAllReadThenJudgedInOrder) {
  using native::ConsentRoot;
  const std::string key(kMicrophoneConsentKey);
  const std::string non_packaged = key + "\\NonPackaged";
  // An empty optional stands for a value that doesn't exist, which differs from the empty string
  // used in one row.
  struct Row {
    std::optional<std::string> machine, user, user_non_packaged;
    bool platform_denies;
    bool allowed;
  };
  // Only the whole word "deny" refuses, in any letter case and in any of the three places;
  // "denied", "deny " and an empty value do not. A platform denial refuses even when all three say
  // "Allow".
  const Row rows[] = {
      {std::nullopt, std::nullopt, std::nullopt, false, true},
      {"Deny", "Allow", "Allow", false, false},
      {"Allow", "DENY", std::nullopt, false, false},
      {std::nullopt, std::nullopt, "dEnY", false, false},
      {"denied", "deny ", " deny", false, true},
      {"", "Allow", "allow", false, true},
      {std::nullopt, std::nullopt, std::nullopt, true, false},
      {"Allow", "Allow", "Allow", true, false},
  };
  for (const auto& row : rows) {
    native::fake::FakeMicrophoneConsent consent;
    consent.set_value(ConsentRoot::LocalMachine, key, row.machine);
    consent.set_value(ConsentRoot::CurrentUser, key, row.user);
    consent.set_value(ConsentRoot::CurrentUser, non_packaged, row.user_non_packaged);
    consent.set_platform_denies(row.platform_denies);
    EXPECT_EQ(microphone_allowed(consent), row.allowed)
        << row.machine.value_or("-") << " " << row.user.value_or("-") << " " << row.user_non_packaged.value_or("-");
    using Read = std::pair<ConsentRoot, std::string>;
    // All three are expected in this order for every row, so a "Deny" in the first place must not
    // cut the reading short.
    EXPECT_EQ(consent.reads(), (std::vector<Read>{{ConsentRoot::LocalMachine, key},
                                                  {ConsentRoot::CurrentUser, key},
                                                  {ConsentRoot::CurrentUser, non_packaged}}));
  }
}

}  // namespace
}  // namespace brunq::commands

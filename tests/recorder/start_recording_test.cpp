// Starting and ending a recording against the stand-in service, the scripted capture back end, a library
// file and a manual clock.
#include "recorder/start_recording.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api_client.h"
#include "base/runtime.h"
#include "base/task_clock.h"
#include "base/time.h"
#include "host/event_sink.h"
#include "native/fake/fake_audio_capture.h"
#include "native/recording_wav.h"
#include "recorder/accessors.h"
#include "recorder/end_recording.h"
#include "recorder/take.h"
#include "standin/provider.h"
#include "standin/proxy.h"
#include "standin/standin.h"
#include "store/store.h"
#include "support/bounded_wait.h"
#include "support/headless.h"
#include "support/http_date.h"
#include "support/log_capture.h"
#include "support/signed_in.h"
#include "support/temp_dir.h"

namespace brunq::recorder {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using native::AudioSource;
using standin::Auth;
using standin::Reply;

constexpr std::string_view kApp = "io.brunq.test";
constexpr auto kWait = 20s;

json session_answer(std::string provider, std::string token) {
  return {{"data",
           {{"endpoint_slug", "dg-eu"},
            {"provider", std::move(provider)},
            {"url", "ws://127.0.0.1:9/listen"},
            {"token", std::move(token)},
            {"model", "nova-3"},
            {"expires_at", "2030-01-01T00:00:00.000Z"}}}};
}

class StartRecordingTest : public testing::Test {
 protected:
  void SetUp() override {
    standin_.start();
    client_ = signed_in_.emplace(standin_, kApp).client();
    route_defaults();

    auto opened = store::open_store(dir_ / "brunq.sqlite");
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
    capture_->set_system_audio(native::fake::FakeStream{});
  }

  // The service's answers of a start that goes through.
  void route_defaults() {
    standin_.route("GET", "/v1/policy/features", Reply::with_json(200, {{"data", json::object()}}), Auth::access);
    standin_.route("POST", "/v1/transcription/sessions",
                   std::vector<Reply>{Reply::with_json(200, session_answer("deepgram", "first-token")),
                                      Reply::with_json(200, session_answer("deepgram", "bound-token"))},
                   Auth::access);
    standin_.route("POST", "/v1/meetings",
                   Reply::with_json(200, {{"data", {{"id", "m-1"}, {"organization_id", "org-1"}}}}), Auth::access);
    standin_.route("GET", "/v1/state",
                   Reply::with_json(200, {{"data", {{"user", {{"id", "user-1"}, {"first_name", "Ada"}}}}}}),
                   Auth::access);
    standin_.route("POST", "/v1/transcription/usage", Reply::with_json(200, {{"data", nullptr}}), Auth::access);
    standin_.route("POST", "/v1/meetings/m-1/segments/live", Reply::with_json(200, {{"data", nullptr}}),
                   Auth::access);
  }

  void TearDown() override {
    abort();
    EXPECT_TRUE(capture_->wait_until_idle(kWait));
    standin_.stop();
    signed_in_.reset();
  }

  StartDeps deps() {
    StartDeps d;
    d.runtime = &runtime_;
    d.events = std::make_shared<host::EventSink>(
        [](std::string_view, std::string_view, const nlohmann::ordered_json&) {});
    d.client = client_;
    d.store = store_;
    d.capture = capture_;
    return d;
  }

  std::expected<StartResult, RecordingError> start(StartRequest request, StartDeps d) {
    return test::bounded_get(asio::co_spawn(
        runtime_.executor(), start_recording(recorder_, std::move(d), std::move(request)), asio::use_future));
  }
  std::expected<StartResult, RecordingError> start(StartRequest request = {}) { return start(std::move(request), deps()); }

  bool abort() {
    return test::bounded_get(
        asio::co_spawn(runtime_.executor(), abort_recording(recorder_, runtime_), asio::use_future));
  }

  // Runs `fn` with the session slot held.
  template <typename F>
  void with_session(F fn) {
    auto body = [this, fn]() -> asio::awaitable<void> {
      auto slot = co_await recorder_.session.lock();
      fn(*slot);
    };
    test::bounded_get(asio::co_spawn(runtime_.executor(), body(), asio::use_future));
  }

  std::optional<json> last_json(std::string_view method, std::string_view path) {
    auto requests = standin_.requests(method, path);
    if (requests.empty()) return std::nullopt;
    return requests.back().json;
  }

  std::vector<std::string> meeting_rows() {
    std::vector<std::string> ids;
    for (const auto& row : store_->unfinished_meeting_rows("user-1", std::nullopt, std::nullopt)) ids.push_back(row.id);
    return ids;
  }

  test::TempDir dir_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  base::Runtime runtime_{2, 2, "test-rt", clock_};
  Recorder recorder_{runtime_.clock()};
  std::shared_ptr<native::fake::FakeAudioCapture> capture_ = std::make_shared<native::fake::FakeAudioCapture>();
  standin::Standin standin_;
  std::shared_ptr<api::ApiClient> client_;
  std::shared_ptr<store::Store> store_;
  std::optional<test::SignedIn> signed_in_;
};

TEST_F(StartRecordingTest, AMeetingStartsBothCapturesCreatesTheMeetingAndItsRow) {
  StartRequest request{.title = "  Weekly sync ", .folder_id = "f-1", .notes_after_meeting = true};
  auto started = start(request);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(*started, (StartResult{"m-1", std::nullopt, native::SystemAudioMode::DefaultOutput, true, "user-1"}));
  EXPECT_EQ(capture_->starts(AudioSource::Microphone), 1);
  EXPECT_EQ(capture_->starts(AudioSource::System), 1);

  auto body = last_json("POST", "/v1/meetings");
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["title"], "Weekly sync");
  EXPECT_EQ((*body)["folder_id"], "f-1");
  EXPECT_EQ((*body)["source"], "desktop_linux");
  EXPECT_EQ((*body)["kind"], "meeting");
  EXPECT_EQ((*body)["manifest"]["channels"], json::array({"microphone", "system"}));
  EXPECT_EQ((*body)["manifest"]["transcriber_id"], "dg-eu");
  // The first session request is not bound to a meeting; the second is.
  auto sessions = standin_.requests("POST", "/v1/transcription/sessions");
  ASSERT_GE(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].json, json::object());
  EXPECT_EQ(sessions[1].json, (json{{"meeting_id", "m-1"}}));
  EXPECT_EQ(meeting_rows(), std::vector<std::string>{"m-1"});

  with_session([](std::optional<RecordingSession>& session) {
    ASSERT_TRUE(session);
    EXPECT_EQ(session->meeting_id, "m-1");
    EXPECT_EQ(session->owner_user_id, "user-1");
    EXPECT_TRUE(session->notes_allowed);
    EXPECT_EQ(session->channels, (std::vector<ChannelKind>{ChannelKind::Microphone, ChannelKind::System}));
    EXPECT_EQ(session->captures.size(), 2u);
    EXPECT_EQ(session->stream_tasks.size(), 2u);
    EXPECT_TRUE(session->store);
    // The streams use the meeting-bound session's key.
    auto settings = session->settings->reader().get();
    EXPECT_EQ(settings.token, "bound-token");
    EXPECT_EQ(settings.provider, transcription::TranscriptionProvider::Deepgram);
    EXPECT_EQ(settings.terms, std::vector<std::string>{"Brunq"});
  });
}

TEST_F(StartRecordingTest, AVoiceNoteCapturesTheMicrophoneAloneAndSendsNoTitle) {
  auto started = start(StartRequest{.title = "Idea", .folder_id = "f", .series_uid = "s", .voice_note = true});
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->system_audio_mode, std::nullopt);
  EXPECT_EQ(started->system_audio_error, std::nullopt);
  EXPECT_EQ(capture_->starts(AudioSource::System), 0);
  auto body = last_json("POST", "/v1/meetings");
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["kind"], "quick_thought");
  EXPECT_EQ((*body)["manifest"]["channels"], json::array({"microphone"}));
  for (const char* key : {"title", "folder_id", "series_uid"}) EXPECT_FALSE(body->contains(key)) << key;
  with_session([](std::optional<RecordingSession>& session) {
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->voice_note);
    EXPECT_EQ(session->stream_tasks.size(), 1u);
  });
}

TEST_F(StartRecordingTest, ARefusedFeatureStartsNothing) {
  standin_.route("GET", "/v1/policy/features",
                 Reply::with_json(200, {{"data", {{"cloud_transcription", {{"available", false}}}}}}), Auth::access);
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, RecordingErrorKind::service);
  EXPECT_EQ(to_api_error(started.error()), (api::ApiError{"cloud_transcription", "cloud_transcription_unavailable", 403}));
  EXPECT_EQ(capture_->starts(AudioSource::Microphone), 0);
  EXPECT_EQ(standin_.count("POST", "/v1/transcription/sessions"), 0u);
  EXPECT_FALSE(abort());
}

// An update install that has begun refuses a start before anything is asked or captured; once it is over the
// same start goes ahead.
TEST_F(StartRecordingTest, AnUpdateBeingInstalledRefusesTheStart) {
  auto installing = std::make_shared<std::atomic<bool>>(true);
  StartDeps d = deps();
  d.installing_update = [installing] { return installing->load(); };
  auto refused = start(StartRequest{}, d);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (RecordingError{RecordingErrorKind::state, "an update is being installed"}));
  EXPECT_EQ(to_api_error(refused.error()), (api::ApiError{"an update is being installed", std::nullopt, 0}));
  EXPECT_EQ(standin_.count("GET", "/v1/policy/features"), 0u);
  EXPECT_EQ(capture_->starts(AudioSource::Microphone), 0);
  installing->store(false);
  EXPECT_TRUE(start(StartRequest{}, d));
}

TEST_F(StartRecordingTest, FailuresAfterTheCapturesStartedReleaseThemAndLeaveTheRecorderIdle) {
  struct Case {
    const char* name;
    std::function<void(standin::Standin&)> script;
    api::ApiError error;
    std::size_t meetings_posted;
  };
  const std::vector<Case> cases = {
      {"provider with a capital letter",
       [](standin::Standin& s) {
         s.route("POST", "/v1/transcription/sessions", Reply::with_json(200, session_answer("Deepgram", "t")),
                 Auth::access);
       },
       {"unknown transcription provider", std::nullopt, 0},
       0},
      {"session request refused",
       [](standin::Standin& s) {
         s.route("POST", "/v1/transcription/sessions",
                 Reply::with_json(402, {{"message", "quota"}, {"error", "quota_exceeded"}}), Auth::access);
       },
       {"quota", "quota_exceeded", 402},
       0},
      {"meeting without an id",
       [](standin::Standin& s) {
         s.route("POST", "/v1/meetings", Reply::with_json(200, {{"data", {{"id", ""}}}}), Auth::access);
       },
       {"meeting created without an id", std::nullopt, 0},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.clear_log();
    c.script(standin_);
    auto started = start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, RecordingErrorKind::service);
    EXPECT_EQ(to_api_error(started.error()), c.error);
    EXPECT_EQ(standin_.count("POST", "/v1/meetings"), c.meetings_posted);
    // Both capture threads were joined before the answer.
    EXPECT_EQ(capture_->live_threads(), 0);
    EXPECT_TRUE(meeting_rows().empty());
    EXPECT_FALSE(abort());
    route_defaults();
  }
}

TEST_F(StartRecordingTest, ARefusedBridgeThreadStopsEverythingAndStoresNoSession) {
  StartDeps d = deps();
  d.start_bridge = [](AudioBridgeInputs) { return false; };
  auto started = start({}, std::move(d));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), (RecordingError{RecordingErrorKind::device, "audio bridge thread"}));
  EXPECT_EQ(capture_->live_threads(), 0);
  // The key renewal, asleep until the key is due, and the streams were cancelled: nothing waits on the clock.
  EXPECT_TRUE(test::Headless::eventually([this] { return clock_->sleepers().empty(); }));
  EXPECT_FALSE(abort());
}

TEST_F(StartRecordingTest, WithoutTheUserNoRowIsWrittenAndTheSessionHoldsNoLibrary) {
  standin_.route("GET", "/v1/state", Reply::with_json(500, {{"message", "down"}}), Auth::access);
  auto started = start();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_FALSE(started->holds_library);
  EXPECT_TRUE(meeting_rows().empty());
  with_session([](std::optional<RecordingSession>& session) {
    ASSERT_TRUE(session);
    EXPECT_EQ(session->owner_user_id, std::nullopt);
    EXPECT_FALSE(session->store);
  });
}

// A library that refuses the meeting's row (here one found damaged) would refuse its lines too: the session holds
// no library, so the recording keeps the marker instead.
TEST_F(StartRecordingTest, ALibraryThatRefusesTheRowIsNotTheSessions) {
  store_->mark_damaged(store::StoreError{11, "database disk image is malformed"});
  auto started = start();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_FALSE(started->holds_library);
  EXPECT_EQ(started->owner_user_id, "user-1");
  EXPECT_TRUE(meeting_rows().empty());
  with_session([](std::optional<RecordingSession>& session) {
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->store);
  });
}

TEST_F(StartRecordingTest, SystemAudioFailingLeavesTheMicrophoneAlone) {
  native::fake::FakeStream refused;
  refused.start = native::fake::FakeStart::Fail;
  refused.start_error = native::NativeError::audio("no monitor source");
  capture_->set_system_audio(refused);
  auto started = start();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->system_audio_mode, std::nullopt);
  ASSERT_TRUE(started->system_audio_error);
  EXPECT_NE(started->system_audio_error->find("no monitor source"), std::string::npos);
  EXPECT_EQ(last_json("POST", "/v1/meetings").value()["manifest"]["channels"], json::array({"microphone"}));
}

TEST_F(StartRecordingTest, AFailedBoundSessionKeepsTheFirstKey) {
  standin_.route("POST", "/v1/transcription/sessions",
                 std::vector<Reply>{Reply::with_json(200, session_answer("soniox", "first-token")),
                                    Reply::with_json(500, {{"message", "busy"}})},
                 Auth::access);
  ASSERT_TRUE(start());
  with_session([](std::optional<RecordingSession>& session) {
    ASSERT_TRUE(session);
    auto settings = session->settings->reader().get();
    EXPECT_EQ(settings.token, "first-token");
    EXPECT_EQ(settings.provider, transcription::TranscriptionProvider::Soniox);
  });
}

// The first key's lifetime is the bound session's expiry read on the key's own scale: against that answer's
// Date where the computer's clock is off, against the computer's clock (with a warning) where the Date is.
// Either way a key of an hour is renewed 2 min before its end.
TEST_F(StartRecordingTest, TheFirstKeysLifetimeIsReadOnTheKeysOwnScale) {
  struct Case {
    const char* name;
    std::chrono::hours date_off;     // the answer's Date against the computer's clock
    std::chrono::hours expiry_from;  // the expiry against the computer's clock
    bool warned;
  };
  const std::vector<Case> cases = {
      // Read against the computer's clock the key would be long gone: a renewal every 30 s.
      {"the service's clock 3 h behind", -3h, -2h, false},
      // Believed, the key would last two days.
      {"a Date two days behind", -48h, 1h, true},
      // Believed, the key would be due at once: a renewal every 30 s.
      {"a Date an hour ahead", 1h, 1h, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    const base::SystemTime now = clock_->now();
    json bound = session_answer("deepgram", "bound-token");
    bound["data"]["expires_at"] = base::format_rfc3339(now + c.expiry_from);
    standin_.route("POST", "/v1/transcription/sessions",
                   std::vector<Reply>{Reply::with_json(200, session_answer("deepgram", "first-token")),
                                      test::dated(Reply::with_json(200, bound), now + c.date_off)},
                   Auth::access);
    ASSERT_TRUE(start());
    EXPECT_TRUE(test::Headless::eventually([&] {
      return std::ranges::count(logs.lines(), "info brunq_desktop_lib::recorder the transcription key is renewed in "
                                              "3480 s") == 1;
    }));
    EXPECT_EQ(std::ranges::count_if(logs.lines(),
                                    [](const std::string& l) {
                                      return l.find("off this computer's clock; the computer's clock is used") !=
                                             std::string::npos;
                                    }),
              c.warned ? 1 : 0);
    EXPECT_TRUE(abort());
  }
}

// A discarded recording is gone as a whole once the discard returns: its audio bridge thread has let go of
// what it shared with the recorder, and of the streams' channels, so nothing of it touches the runtime
// afterwards.
TEST_F(StartRecordingTest, ADiscardReturnsOnceTheAudioBridgeHasEnded) {
  ASSERT_TRUE(start());
  EXPECT_GT(recorder_.take_tracks.use_count(), 1);
  EXPECT_TRUE(abort());
  EXPECT_EQ(recorder_.take_tracks.use_count(), 1);
  EXPECT_EQ(recorder_.paused.use_count(), 1);
}

// ---- takes while the recording runs

class RecordingTakeTest : public StartRecordingTest {
 protected:
  using Steady = std::chrono::steady_clock;

  // The microphone plays a tone in 20 ms chunks at real-time pace, from its start on.
  void SetUp() override {
    StartRecordingTest::SetUp();
    native::fake::FakeStream tone;
    tone.chunks = native::fake::FakeStream::tone(48000, 1, 440.0, 960, 50);
    tone.interval = 20ms;
    tone.after_chunks = native::fake::FakeEnd::Repeat;
    capture_->set_microphone(tone);
  }

  // The sink records every event.
  StartDeps recording_deps() {
    StartDeps d = deps();
    d.events = std::make_shared<host::EventSink>(
        [this](std::string_view, std::string_view name, const nlohmann::ordered_json& payload) {
          std::lock_guard g(events_mutex_);
          events_.emplace_back(std::string(name), payload);
        });
    return d;
  }
  std::vector<nlohmann::ordered_json> events_named(std::string_view name) {
    std::lock_guard g(events_mutex_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [n, payload] : events_)
      if (n == name) out.push_back(payload);
    return out;
  }

  // Until the microphone has captured `more` chunks beyond those so far.
  bool captured(std::size_t more) {
    const std::size_t target = capture_->chunks_sent(AudioSource::Microphone) + more;
    return test::Headless::eventually([&] { return capture_->chunks_sent(AudioSource::Microphone) >= target; });
  }

  void open() {
    auto opened = test::bounded_get(
        asio::co_spawn(runtime_.executor(), open_take(recorder_, dir_ / "recordings"), asio::use_future));
    ASSERT_TRUE(opened) << opened.error().message;
  }
  // Ends the take; answers its microphone track's length in seconds.
  double finish() {
    auto finished = test::bounded_get(asio::co_spawn(runtime_.executor(), finish_take(recorder_), asio::use_future));
    EXPECT_TRUE(finished);
    if (!finished) return 0.0;
    auto samples = native::read_recording_samples(finished->microphone_file);
    EXPECT_TRUE(samples);
    return samples ? static_cast<double>(samples->size()) / native::kTakeSampleRate : 0.0;
  }

  std::mutex events_mutex_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

TEST_F(RecordingTakeTest, ATakeTurnedOnDuringTheStartsBacklogHoldsOnlyWhatCameAfter) {
  // The bridge starts late, as on a loaded machine: the audio captured meanwhile waits in the capture channel.
  std::promise<void> gate;
  std::shared_future<void> opened_gate = gate.get_future().share();
  StartDeps d = recording_deps();
  d.start_bridge = [opened_gate](AudioBridgeInputs inputs) {
    std::thread([inputs = std::move(inputs), opened_gate]() mutable {
      opened_gate.wait();
      base::Sender<std::monostate> ended = std::move(inputs.ended);
      audio_clock_thread(std::move(inputs));
    }).detach();
    return true;
  };
  ASSERT_TRUE(start({}, std::move(d)));
  ASSERT_TRUE(captured(40));  // 0.8 s of backlog

  const auto on = Steady::now();
  open();
  gate.set_value();
  ASSERT_TRUE(captured(50));
  const auto off = Steady::now();
  const double length = finish();
  const auto stopped = Steady::now();
  // The backlog would add its 0.8 s; the bounds leave room for a loaded machine's late bridge and slow stop.
  EXPECT_LE(length, std::chrono::duration<double>(stopped - on).count() + 0.1);
  EXPECT_GE(length, 0.5 * std::chrono::duration<double>(off - on).count());
}

TEST_F(RecordingTakeTest, AFailedStreamTaskLeavesTheTakeRecordingAndTellsTheUser) {
  test::LogCapture logs;
  StartDeps d = recording_deps();
  d.connect = [](transcription::StreamSettings, std::uint64_t, double, ChannelKind,
                 std::shared_ptr<transcription::RoomVoices>, std::uint32_t, transcription::StreamTimings,
                 base::Receiver<transcription::ConnectionAudio>, base::Sender<transcription::ConnectionEvent>,
                 base::Sender<transcription::SessionEvent>,
                 std::shared_ptr<transcription::LineCover>) -> asio::awaitable<void> {
    throw std::runtime_error("no provider stream today");
  };
  ASSERT_TRUE(start({}, std::move(d)));
  const auto on = Steady::now();
  open();
  // The tone opens a provider stream at once, and the microphone's stream task fails with it.
  ASSERT_TRUE(test::Headless::eventually([&] { return !events_named("brunq://recording-problem").empty(); }));
  ASSERT_TRUE(captured(50));
  const auto off = Steady::now();
  // A take stopped with the stream would hold next to nothing.
  EXPECT_GE(finish(), 0.5 * std::chrono::duration<double>(off - on).count());

  const nlohmann::ordered_json told = {{"channel", "microphone"}, {"message", "no provider stream today"}};
  EXPECT_EQ(events_named("brunq://recording-problem"), std::vector<nlohmann::ordered_json>{told});
  int failed = 0;
  for (const auto& line : logs.lines())
    failed += line == "error brunq_desktop_lib::recorder microphone transcription stream failed: no provider stream today";
  EXPECT_EQ(failed, 1);
}

// A device that goes away mid-recording is told at once as its channel's problem; the take is kept, and the
// capture's audio after the device's return reaches it.
TEST_F(RecordingTakeTest, ALostDeviceIsToldAsItsChannelsProblemAndTheTakeGoesOn) {
  ASSERT_TRUE(start({}, recording_deps()));
  const auto on = Steady::now();
  open();
  ASSERT_TRUE(captured(10));
  // (This fixture has no provider: its stream's failure is told too, and stays apart.)
  const nlohmann::ordered_json told = {
      {"channel", "microphone"}, {"message", "microphone lost: unplugged"}, {"lost", true}, {"device", "fake device"}};
  auto losses = [&] {
    auto all = events_named("brunq://recording-problem");
    return std::count(all.begin(), all.end(), told);
  };
  capture_->lose(AudioSource::Microphone, "unplugged");
  ASSERT_TRUE(test::Headless::eventually([&] { return losses() > 0; }));
  capture_->bring_back(AudioSource::Microphone);
  ASSERT_TRUE(captured(50));
  const auto off = Steady::now();
  EXPECT_GE(finish(), 0.5 * std::chrono::duration<double>(off - on).count());
  EXPECT_EQ(losses(), 1);
}

// A lost device is told once, with its name, and stays told until it has been back for kDeviceSettle; coming and
// going meanwhile tells nothing more. Once its return is told, a new loss is told again.
TEST_F(RecordingTakeTest, ALostDeviceIsToldOnceAndItsReturnOnceItHolds) {
  test::LogCapture logs;
  ASSERT_TRUE(start({}, recording_deps()));
  ASSERT_TRUE(captured(5));
  auto logged = [&](std::string_view text) {
    const auto lines = logs.lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  };
  // Each report of the capture reaches the recorder before the next change.
  auto lose = [&] {
    const auto before = logged("recorder: microphone lost");
    capture_->lose(AudioSource::Microphone, "unplugged");
    return test::Headless::eventually([&] { return logged("recorder: microphone lost") > before; });
  };
  auto bring_back = [&] {
    const auto before = logged("recorder: microphone captured again");
    capture_->bring_back(AudioSource::Microphone);
    return test::Headless::eventually([&] { return logged("recorder: microphone captured again") > before; });
  };
  // The returns waiting to be told: sleeping the whole kDeviceSettle, as the clock stands still.
  auto settling = [&](std::size_t n) {
    return test::Headless::eventually([&] {
      const auto sleepers = clock_->sleepers();
      return static_cast<std::size_t>(std::count_if(sleepers.begin(), sleepers.end(), [](const auto& s) {
               return s.monotonic && s.remaining == std::chrono::duration_cast<base::TaskClock::Duration>(kDeviceSettle);
             })) == n;
    });
  };
  const nlohmann::ordered_json lost = {
      {"channel", "microphone"}, {"message", "microphone lost: unplugged"}, {"lost", true}, {"device", "fake device"}};
  const nlohmann::ordered_json back = {{"channel", "microphone"}};
  auto told = [&](std::size_t losses, std::size_t returns) {
    return test::Headless::eventually([&] {
      auto problems = events_named("brunq://recording-problem");
      const auto l = static_cast<std::size_t>(std::count(problems.begin(), problems.end(), lost));
      return l == losses && events_named(kDeviceBackEvent) == std::vector<nlohmann::ordered_json>(returns, back);
    });
  };

  // What a page opening now reads: the devices told lost and not yet told back.
  auto lost_now = [&] {
    return test::bounded_get(
        asio::co_spawn(runtime_.executor(), current_lost_devices(recorder_), asio::use_future));
  };
  const std::map<ChannelKind, std::string> microphone_lost = {{ChannelKind::Microphone, "fake device"}};
  EXPECT_TRUE(lost_now().empty());

  ASSERT_TRUE(lose());
  EXPECT_EQ(lost_now(), microphone_lost);
  ASSERT_TRUE(bring_back());
  ASSERT_TRUE(lose());
  ASSERT_TRUE(bring_back());
  ASSERT_TRUE(settling(2));
  EXPECT_TRUE(told(1, 0));
  EXPECT_EQ(lost_now(), microphone_lost);
  clock_->advance(kDeviceSettle);
  EXPECT_TRUE(told(1, 1));
  EXPECT_TRUE(lost_now().empty());

  ASSERT_TRUE(lose());
  EXPECT_TRUE(told(2, 1));
  ASSERT_TRUE(bring_back());
  ASSERT_TRUE(settling(1));
  clock_->advance(kDeviceSettle);
  EXPECT_TRUE(told(2, 2));
  // The system channel was never lost.
  for (const auto& p : events_named("brunq://recording-problem")) EXPECT_NE(p["channel"], "system") << p.dump();
}

// What the microphone's take and the provider got of one recording.
struct RoadOutput {
  std::vector<std::int16_t> take;
  std::string provider_bytes;  // every binary frame of every provider stream, in order
};

class RecordingRoadTest : public StartRecordingTest {
 protected:
  // A recording whose microphone hands its chunks over `per_send` at a time, against the stand-in speech
  // provider: 0.6 s of a tone captured with a take running, then the end of the recording.
  RoadOutput record(std::size_t per_send) {
    standin::Provider provider(standin::ProviderOptions{.demo = true});
    provider.start();
    auto answer = session_answer("deepgram", "first-token");
    answer["data"]["url"] = provider.url("/deepgram");
    standin_.route("POST", "/v1/transcription/sessions", Reply::with_json(200, answer), Auth::access);

    native::fake::FakeStream tone;
    tone.chunks = native::fake::FakeStream::tone(48000, 1, 440.0, 960, 30);
    tone.interval = 20ms;
    tone.pace_clock = clock_;
    tone.chunks_per_send = per_send;
    capture_->set_microphone(tone);

    RoadOutput out;
    auto started = start();
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    auto opened = test::bounded_get(
        asio::co_spawn(runtime_.executor(), open_take(recorder_, dir_ / "recordings"), asio::use_future));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
    // Every chunk falls due at once; the capture hands them over in its groups, and the bridge writes them all.
    clock_->advance(30 * 20ms);
    EXPECT_TRUE(test::Headless::eventually([&] {
      auto tracks = recorder_.take_tracks->lock();
      return tracks && (*tracks)->microphone && (*tracks)->microphone->frames >= 30 * 960;
    }));
    auto finished = test::bounded_get(asio::co_spawn(runtime_.executor(), finish_take(recorder_), asio::use_future));
    EXPECT_TRUE(finished);
    if (finished) out.take = native::read_recording_samples(finished->microphone_file).value_or(out.take);
    auto ended = test::bounded_get(asio::co_spawn(runtime_.executor(), end_recording(recorder_, runtime_), asio::use_future));
    EXPECT_TRUE(ended);
    EXPECT_TRUE(provider.wait_ended(1, kWait));
    for (const auto& connection : provider.connections()) {
      for (const auto* frame : connection.frames_of(standin::ProviderFrame::Opcode::binary)) out.provider_bytes += frame->payload;
    }
    return out;
  }
};

TEST_F(RecordingRoadTest, HandOversOfSeveralChunksReachTheTakeAndTheProviderAsChunksOneByOneDo) {
  const RoadOutput one_by_one = record(1);
  // The control run got the whole tone: 30 chunks of 20 ms, the provider's share at 16 kHz as 16-bit samples
  // (less what the resampler still holds at the end).
  ASSERT_EQ(one_by_one.take.size(), 30u * 960);
  ASSERT_GE(one_by_one.provider_bytes.size(), 2u * 29 * 320);
  // 30: the whole tone in one hand-over, so that one turn writes several provider frames back to back.
  for (std::size_t per_send : {2, 3, 7, 30}) {
    SCOPED_TRACE(testing::Message() << per_send << " chunks per hand-over");
    const RoadOutput batched = record(per_send);
    EXPECT_EQ(batched.take, one_by_one.take);
    EXPECT_EQ(batched.provider_bytes, one_by_one.provider_bytes);
  }
}

// A meeting whose provider key expires, or whose provider moves, while nobody speaks: speech 3 times (1 s of
// tone, 1 s of silence), 16 s of silence (the provider stream closes), then speech 7 times. The stand-in speech
// provider sits behind a loopback relay and says one line per utterance.
enum class KeyFault { none, expired_key, provider_moved };

class RecordingKeyFaultTest : public StartRecordingTest {
 protected:
  static std::vector<std::vector<float>> script() {
    const auto tone = native::fake::FakeStream::tone(48000, 1, 440.0, 960, 50);
    const std::vector<std::vector<float>> silence(50, std::vector<float>(960, 0.0f));
    std::vector<std::vector<float>> chunks;
    auto speak = [&](int times) {
      for (int i = 0; i < times; ++i) {
        chunks.insert(chunks.end(), tone.begin(), tone.end());
        chunks.insert(chunks.end(), silence.begin(), silence.end());
      }
    };
    speak(3);
    for (int i = 0; i < 16; ++i) chunks.insert(chunks.end(), silence.begin(), silence.end());
    speak(7);
    return chunks;
  }

  std::size_t stored_lines() { return store_->meeting_segments("m-1").value_or(std::vector<store::StoredSegment>{}).size(); }

  // Until a line of this run's log holds `text`: the runs share the capture, and their streams are numbered
  // afresh.
  bool wait_log(std::string_view text) {
    return test::Headless::eventually([&] {
      const auto lines = logs_.lines();
      for (std::size_t i = run_logs_from_; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return true;
      return false;
    });
  }

  // The lines the meeting kept.
  std::size_t record(KeyFault fault) {
    standin::Provider provider(standin::ProviderOptions{.demo = true});
    provider.start();
    standin::LoopbackProxy relay(provider.port());
    relay.start();
    standin::LoopbackProxy moved_relay(provider.port());
    std::mutex mutex;
    std::string url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/deepgram";
    int keys = 0;
    // Each session a new key, for an hour, at the provider's address of the moment.
    standin_.route("POST", "/v1/transcription/sessions",
                   standin::Handler([&](const standin::LoggedRequest&) {
                     std::lock_guard g(mutex);
                     auto answer = session_answer("deepgram", "key-" + std::to_string(++keys));
                     answer["data"]["url"] = url;
                     answer["data"]["expires_at"] = base::format_rfc3339(std::chrono::system_clock::now() + 1h);
                     return Reply::with_json(200, answer);
                   }),
                   Auth::access);
    auto sessions = [&] { return standin_.count("POST", "/v1/transcription/sessions"); };

    native::fake::FakeStream microphone;
    microphone.chunks = script();
    microphone.interval = 20ms;
    microphone.pace_clock = clock_;
    capture_->set_microphone(microphone);
    // The runs share the meeting's id and library.
    const std::size_t before = stored_lines();
    run_logs_from_ = logs_.lines().size();
    auto started = start();
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    const auto sessions_at_start = sessions();

    // Three lines, then the silence closes the provider stream.
    clock_->advance(6s);
    EXPECT_TRUE(test::Headless::eventually([&] { return stored_lines() >= before + 3; }));
    clock_->advance(16s);
    EXPECT_TRUE(provider.wait_ended(1, kWait));

    if (fault == KeyFault::expired_key) {
      provider.expire_keys();
      // The next stream is refused with the expired key, and the refusal renews it at once.
      clock_->advance(2s);
      EXPECT_TRUE(wait_log("microphone: stream 2 failed: the provider refused the key (401)"));
    } else if (fault == KeyFault::provider_moved) {
      relay.stop();
      moved_relay.start();
      {
        std::lock_guard g(mutex);
        url = "ws://127.0.0.1:" + std::to_string(moved_relay.port()) + "/deepgram";
      }
      // Two connects fail at the old address (5 s apart: the hold after a failure); the second asks for a new
      // session, whose address the next stream dials.
      clock_->advance(2s);
      EXPECT_TRUE(wait_log("microphone: stream 2 failed: couldn't connect"));
      clock_->advance(6s);
      EXPECT_TRUE(wait_log("microphone: stream 3 failed: couldn't connect"));
    }
    if (fault != KeyFault::none) {
      // The new key or address is in use before the clock brings the next stream.
      EXPECT_TRUE(wait_log("transcription session renewed:"));
      EXPECT_EQ(sessions(), sessions_at_start + 1);
    }
    // The rest of the speech, each line in its turn.
    for (int played = fault == KeyFault::none ? 0 : fault == KeyFault::expired_key ? 2 : 8; played < 14; played += 2)
      clock_->advance(2s);
    EXPECT_TRUE(test::Headless::eventually([&] { return stored_lines() >= before + 10; }, kWait));
    auto ended = test::bounded_get(asio::co_spawn(runtime_.executor(), end_recording(recorder_, runtime_), asio::use_future));
    EXPECT_TRUE(ended);
    if (fault == KeyFault::none) {
      EXPECT_EQ(sessions(), sessions_at_start);  // no renewal in the control run
    }
    return stored_lines() - before;
  }

  test::LogCapture logs_;
  std::size_t run_logs_from_ = 0;  // the first line of the current run's log
};

TEST_F(RecordingKeyFaultTest, AnExpiredKeyOrAMovedProviderIsRenewedAndTheLinesKeepComing) {
  const std::size_t control = record(KeyFault::none);
  EXPECT_EQ(control, 10u);
  for (KeyFault fault : {KeyFault::expired_key, KeyFault::provider_moved}) {
    SCOPED_TRACE(fault == KeyFault::expired_key ? "the key expired" : "the provider moved");
    EXPECT_EQ(record(fault), control);
  }
}

// The first start holds the recorder's slot from before its features request until it has started: a second
// start waits for it, asking the service nothing, and is refused once the first has started.
TEST_F(StartRecordingTest, ASecondStartWaitsForTheFirstAndIsRefused) {
  standin_.route("GET", "/v1/policy/features",
                 Reply::from_json({{"status", 200}, {"json", {{"data", json::object()}}}, {"hold", "features"}}),
                 Auth::access);
  auto first = asio::co_spawn(runtime_.executor(), start_recording(recorder_, deps(), StartRequest{}),
                              asio::use_future);
  ASSERT_TRUE(standin_.wait_held("features", 1, kWait));
  auto second_task = asio::co_spawn(runtime_.executor(), start_recording(recorder_, deps(), StartRequest{}),
                                    asio::use_future);
  EXPECT_TRUE(test::Headless::eventually([&] { return recorder_.session.waiting() == 1; }, kWait));
  EXPECT_EQ(standin_.count("GET", "/v1/policy/features"), 1u);
  standin_.release("features");
  auto second = test::bounded_get(second_task);
  EXPECT_TRUE(test::bounded_get(first));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), (RecordingError{RecordingErrorKind::state, "already recording"}));
  EXPECT_EQ(standin_.count("GET", "/v1/policy/features"), 1u);
}

}  // namespace
}  // namespace brunq::recorder

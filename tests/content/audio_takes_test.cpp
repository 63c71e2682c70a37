// Audio takes of a recording started by the recorder against the stand-in service, with the scripted captures
// playing a tone on both sources, a library file and a manual clock: starting and stopping, the take's files
// and first record, and the direct upload of a take without a library row.
#include "content/audio_takes.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api_client.h"
#include "base/files.h"
#include "base/runtime.h"
#include "base/task_clock.h"
#include "core/app_state.h"
#include "host/event_sink.h"
#include "native/fake/fake_audio_capture.h"
#include "recorder/end_recording.h"
#include "recorder/take.h"
#include "recorder/recorder.h"
#include "recorder/start_recording.h"
#include "standin/standin.h"
#include "store/sqlite_helpers.h"
#include "store/store.h"
#include "support/signed_in.h"
#include "support/temp_dir.h"
#include "recording_fixture.h"
#include "take_fixtures.h"

namespace brunq::content {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using standin::Auth;
using standin::Reply;
using test::names_in;

// Bounds waits in real time, for futures and for polled conditions alike. The manual clock has no
// effect on it, so advancing that clock never shortens a wait.
constexpr auto kWait = 20s;
constexpr const char* kRecordings = "/v1/meetings/m-1/recordings";

// Waits (in real time) for something another thread does; false when it never happens.
template <typename F>
bool eventually(F done) {
  // The steady clock keeps the deadline right when the system time is changed. The condition is
  // looked at before the deadline, so one that already holds returns without sleeping. It can be
  // called many times and must bear repetition.
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A tone at five times real-time pace, round and round: a take fills up in a fraction of a second, and the
// transcription streams' queues only fill after several seconds.
native::fake::FakeStream tone(double hz) {
  native::fake::FakeStream stream;
  // A chunk of 4800 frames at 48000 a second is 100 ms of sound; handing one over every 20 ms
  // gives the factor of five.
  stream.chunks = native::fake::FakeStream::tone(48000, 1, hz, 4800, 10);
  stream.interval = 20ms;
  stream.after_chunks = native::fake::FakeEnd::Repeat;
  return stream;
}

// The defaults are the full case: a library, a known owner and both sources. A test names just
// what differs, and designated initializers must follow the order of declaration here.
struct Scenario {
  bool library = true;
  bool system_audio = true;
  bool owner_known = true;
  std::string meeting_id = "m-1";
  bool silent_microphone = false;
};

class AudioTakes : public test::RecordingFixture {
 protected:
  void SetUp() override {
    RecordingFixture::SetUp();
    state_->platform.m4a_encoder = encoder_;
    state_->platform.audio_capture = capture_;
  }

  void route_service(const Scenario& setup) {
    route_recording_start(setup.meeting_id, setup.owner_known);
    // Uploads are accepted unless told otherwise. A test that wants a failure routes this path
    // again after start(), because start() would replace an earlier route with this one.
    standin_.route("POST", kRecordings, Reply::with_json(201, {{"data", nullptr}}), Auth::access);
  }

  // Starts a recording as the recorder's own start does.
  void start(const Scenario& setup = {}) {
    route_service(setup);
    native::fake::FakeStream microphone = tone(440);
    // With no chunks the microphone delivers no frames, so a take made from it stays empty however
    // long the test runs.
    if (setup.silent_microphone) {
      microphone.chunks.clear();
      microphone.after_chunks = native::fake::FakeEnd::Stall;
    }
    capture_->set_microphone(microphone);
    if (setup.system_audio) {
      capture_->set_system_audio(tone(220));
    } else {
      // A source that refuses to start does not stop the recording: it goes on with the microphone
      // alone, and its takes have no system file.
      native::fake::FakeStream refused;
      refused.start = native::fake::FakeStart::Fail;
      capture_->set_system_audio(refused);
    }
    start_recording(setup.library);
  }

  std::future<std::expected<bool, api::ApiError>> toggle_async() {
    // The context holds a plain pointer to the fixture's runtime, so a toggle must finish before
    // the fixture is torn down. Recordings go under the "data" folder, which does not exist until
    // a take needs it.
    TakeContext context{state_, &runtime_, events_, dir_ / "data"};
    return asio::co_spawn(runtime_.executor(), toggle_audio_recording(std::move(context)), asio::use_future);
  }
  std::expected<bool, api::ApiError> toggle() {
    auto future = toggle_async();
    // ASSERT macros need a function returning void, so a timeout is only noted here and get() then
    // goes on blocking.
    EXPECT_EQ(future.wait_for(kWait), std::future_status::ready);
    return future.get();
  }

  // Until both tracks of the running take hold more than the shortest kept take.
  bool take_filled() {
    return eventually([&] {
      // The lock is taken anew for each look and released between looks. No tracks, or no
      // microphone track yet, counts as not filled, while a missing system track counts as done,
      // so microphone-only takes can pass.
      auto tracks = state_->recorder->take_tracks->lock();
      if (!tracks || !(*tracks)->microphone) return false;
      const bool system_done = !(*tracks)->system || (*tracks)->system->frames >= 2 * recorder::kShortestTakeFrames;
      return (*tracks)->microphone->frames >= 2 * recorder::kShortestTakeFrames && system_done;
    });
  }

  // Copies the take out under the session lock. The result is empty both when no recording runs
  // and when one runs without a take, so after a stop it says nothing about the recording itself.
  std::optional<recorder::AudioTake> running_take() {
    // The coroutine reaches the captured this through the closure, so the lambda has to be a named
    // local that outlives it; the blocking get() below sees to that.
    auto body = [this]() -> asio::awaitable<std::optional<recorder::AudioTake>> {
      auto slot = co_await state_->recorder->session.lock();
      if (!*slot) co_return std::nullopt;
      co_return (*slot)->take;
    };
    return asio::co_spawn(runtime_.executor(), body(), asio::use_future).get();
  }

  std::vector<std::pair<std::string, json>> take_events() {
    // Events can be emitted from the runtime's threads while a test reads them, so the matching
    // ones are copied out under the lock.
    std::lock_guard g(events_mutex_);
    std::vector<std::pair<std::string, json>> out;
    for (const auto& e : emitted_)
      if (e.first == kAudioRecordingEvent) out.push_back(e);
    return out;
  }

  bool abort_recording() {
    // The qualified name is needed: inside this member the bare one would find the member itself.
    auto future = asio::co_spawn(runtime_.executor(), recorder::abort_recording(*state_->recorder, runtime_),
                                 asio::use_future);
    EXPECT_EQ(future.wait_for(kWait), std::future_status::ready);
    return future.get();
  }

  fs::path folder() const { return dir_ / "data" / "recordings" / "m-1"; }
  std::vector<std::vector<std::string>> take_rows() {
    // Reads the library file through a connection of its own, so it sees what was written to the
    // file and not the program's state. Tests pick columns by position: index 6 is "ended".
    return store::test::RawDb(dir_ / "brunq.sqlite")
        .rows("SELECT id, meeting_id, owner_user_id, start_ms, microphone_file, system_file, ended "
              "FROM meeting_recordings");
  }

  std::shared_ptr<test::CopyingEncoder> encoder_ = std::make_shared<test::CopyingEncoder>();
};

TEST_F(AudioTakes, ToggleWithoutARecordingIsNoMeetingAndSendsNothing) {
  auto toggled = toggle();
  ASSERT_FALSE(toggled);
  // The status is 0 because the refusal comes from the program and not from an answer of the
  // service.
  EXPECT_EQ(toggled.error(), (api::ApiError{"no meeting", "no_meeting", 0}));
  EXPECT_TRUE(take_events().empty());
  auto active = asio::co_spawn(runtime_.executor(), is_recording_audio(*state_), asio::use_future).get();
  EXPECT_FALSE(active);
}

class AudioTakesWithSystemAudio : public AudioTakes, public testing::WithParamInterface<bool> {};

TEST_P(AudioTakesWithSystemAudio, ATakeWithALibraryHasItsRowAndNoRecord) {
  const bool system_audio = GetParam();
  start({.system_audio = system_audio});
  clock_->advance(2500ms);
  // Comparing with true checks the value as well as success. A bare ASSERT_TRUE would only ask
  // whether the result holds a value, and would pass for a toggle that answered false.
  ASSERT_EQ(toggle(), true);
  EXPECT_TRUE(asio::co_spawn(runtime_.executor(), is_recording_audio(*state_), asio::use_future).get());
  auto take = running_take();
  ASSERT_TRUE(take);
  EXPECT_EQ(take->start_ms, 2500u);
  EXPECT_EQ(take->microphone_file, folder() / (take->id + "-microphone.wav"));
  EXPECT_EQ(take->system_file.has_value(), system_audio);
  std::set<std::string> files{take->id + "-microphone.wav"};
  if (system_audio) files.insert(take->id + "-system.wav");
  EXPECT_EQ(names_in(folder()), files);  // no take record beside a row
  // The user's voice: the files and the folders above them up to the data folder are theirs alone.
  for (const auto& name : files)
    EXPECT_EQ(fs::status(folder() / name).permissions(), fs::perms::owner_read | fs::perms::owner_write) << name;
  EXPECT_EQ(fs::status(folder()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder().parent_path()).permissions(), fs::perms::owner_all);
  const std::string system_column = system_audio ? (folder() / (take->id + "-system.wav")).string() : "<null>";
  EXPECT_EQ(take_rows(), (std::vector<std::vector<std::string>>{
                             {take->id, "m-1", "user-1", "2500", take->microphone_file.string(), system_column, "0"}}));

  // Stopping before the tracks pass the shortest kept length would discard the take, and the
  // checks on the finished row and files would have nothing to look at.
  ASSERT_TRUE(take_filled());
  ASSERT_EQ(toggle(), false);
  EXPECT_FALSE(running_take());
  // Stopping updates the same row, "ended" going from 0 to 1, instead of removing it.
  EXPECT_EQ(take_rows().at(0).at(6), "1");
  // The files are whole and the take is left to the background uploads, which were woken; nothing was sent.
  EXPECT_GE(native::read_recording_samples(take->microphone_file).value_or(std::vector<std::int16_t>{}).size(),
            48000u);
  auto woken = asio::co_spawn(runtime_.executor(), state_->uploads_wake.wait(), asio::use_future);
  EXPECT_EQ(woken.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(standin_.count("POST", kRecordings), 0u);
  EXPECT_EQ(take_events(), (std::vector<std::pair<std::string, json>>{{std::string(kAudioRecordingEvent), true},
                                                                      {std::string(kAudioRecordingEvent), false}}));
}

INSTANTIATE_TEST_SUITE_P(Takes, AudioTakesWithSystemAudio, testing::Bool());

TEST_F(AudioTakes, WithoutALibraryOrAnOwnerTheRecordLiesBesideTheFiles) {
  // Each pass aborts its recording and removes the folder so the next starts empty. The clock is
  // not set back: the second recording starts at 1234 ms and its take at 2468 ms, yet start_ms is
  // 1234 again, as it counts from the recording's start.
  for (Scenario setup : {Scenario{.library = false}, Scenario{.owner_known = false}}) {
    SCOPED_TRACE(setup.library ? "no owner" : "no library");
    start(setup);
    clock_->advance(1234ms);
    ASSERT_EQ(toggle(), true);
    auto take = running_take();
    ASSERT_TRUE(take);
    EXPECT_EQ(base::read_file(folder() / (take->id + ".json")),
              R"({"id":")" + take->id + R"(","meeting_id":"m-1","start_ms":1234})");
    EXPECT_TRUE(take_rows().empty());
    ASSERT_TRUE(abort_recording());
    fs::remove_all(folder());
  }
}

TEST_F(AudioTakes, TwoTogglesThatBothFindNoTakeStartOne) {
  start();
  // With the session slot held, both calls are started on one strand and wait at their first look; the slot is
  // let go only after both are waiting, so both find no take.
  auto strand = asio::make_strand(runtime_.executor());
  // Returning the guard moves it out of the coroutine, so the slot stays locked after the future
  // is ready, until the test resets the optional.
  auto hold = [this]() -> asio::awaitable<std::optional<recorder::SessionSlot::Guard>> {
    co_return co_await state_->recorder->session.lock();
  };
  std::optional<recorder::SessionSlot::Guard> held = asio::co_spawn(strand, hold(), asio::use_future).get();
  TakeContext first_context{state_, &runtime_, events_, dir_ / "data"};
  TakeContext second_context = first_context;
  auto first = asio::co_spawn(strand, toggle_audio_recording(std::move(first_context)), asio::use_future);
  auto second = asio::co_spawn(strand, toggle_audio_recording(std::move(second_context)), asio::use_future);
  asio::post(strand, [&held] { held.reset(); });
  ASSERT_EQ(first.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kWait), std::future_status::ready);
  // The second call answers true as well: it had already decided to start, so on finding the first
  // call's take it keeps it and does not toggle it off.
  EXPECT_EQ(first.get(), true);
  EXPECT_EQ(second.get(), true);
  EXPECT_EQ(names_in(folder()).size(), 2u);  // one take: its microphone and system files
  EXPECT_EQ(take_rows().size(), 1u);
  EXPECT_EQ(take_events(), (std::vector<std::pair<std::string, json>>{{std::string(kAudioRecordingEvent), true},
                                                                      {std::string(kAudioRecordingEvent), true}}));
}

TEST_F(AudioTakes, ATooShortTakeLeavesNothingAndSendsNothing) {
  // Neither source gives any frames, so the take is below the shortest kept length without any
  // timing, and there is no wait for it to fill.
  start({.library = false, .system_audio = false, .silent_microphone = true});
  ASSERT_EQ(toggle(), true);
  ASSERT_EQ(toggle(), false);
  EXPECT_EQ(take_events(), (std::vector<std::pair<std::string, json>>{{std::string(kAudioRecordingEvent), true},
                                                                      {std::string(kAudioRecordingEvent), false}}));
  EXPECT_TRUE(names_in(folder()).empty());
  EXPECT_EQ(encoder_->inputs().size(), 0u);
  EXPECT_EQ(standin_.count("POST", kRecordings), 0u);
}

TEST_F(AudioTakes, AMeetingIdThatCannotNameAFolderCreatesNothing) {
  // Joined to the recordings folder, this id would lead to "data/m-1", outside it. The id must be
  // refused before any folder is made, which is why even "data" has to be absent below.
  start({.meeting_id = "../m-1"});
  auto toggled = toggle();
  ASSERT_FALSE(toggled);
  EXPECT_EQ(toggled.error().error, "record_failed");
  EXPECT_EQ(toggled.error().status, 0);
  EXPECT_FALSE(fs::exists(dir_ / "data"));
  EXPECT_FALSE(running_take());
  EXPECT_TRUE(take_events().empty());
  EXPECT_TRUE(take_rows().empty());
}

// The parts of one logged upload, by name: the value (or for the file, its name and type).
std::vector<std::pair<std::string, std::string>> parts_of(const standin::LoggedRequest& request) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : request.parts)
    out.emplace_back(p.name, p.filename ? *p.filename + " " + p.content_type : p.data);
  return out;
}

TEST_F(AudioTakes, WithoutALibraryStoppingSendsEveryTrackAndEmptiesTheFolder) {
  start({.library = false});
  clock_->advance(1s);
  ASSERT_EQ(toggle(), true);
  auto take = running_take();
  ASSERT_TRUE(take);
  ASSERT_TRUE(take_filled());
  ASSERT_EQ(toggle(), false);
  // The uploads go on after the toggle has returned. The folder is empty only once the last track
  // is done with, so the request log is complete from here on.
  ASSERT_TRUE(eventually([&] { return names_in(folder()).empty(); })) << ::testing::PrintToString(names_in(folder()));

  auto requests = standin_.requests("POST", kRecordings);
  ASSERT_EQ(requests.size(), 3u);
  ASSERT_EQ(requests[0].parts.size(), 6u);
  // The end depends on how much sound arrived, so it is taken from the first request, and the loop
  // then requires the same value of all three. The clock still stands at 1000 ms, so an end of
  // 2000 or more must come from the recorded sound.
  const std::string end_ms = requests[0].parts[5].data;
  std::vector<std::string> kinds;
  for (const auto& r : requests) {
    const std::string kind = r.parts.at(3).data;
    kinds.push_back(kind);
    EXPECT_EQ(parts_of(r), (std::vector<std::pair<std::string, std::string>>{
                               {"file", take->id + "-" + kind + ".m4a audio/mp4"},
                               {"client_id", take->id + ":" + kind},
                               {"kind", "audio"},
                               {"track", kind},
                               {"start_ms", "1000"},
                               {"end_ms", end_ms}}));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"microphone", "system", "mixed"}));
  EXPECT_GE(std::stoull(end_ms), 2000u);  // at least the filled second past the start
  // The microphone track went out as the encoder made it from the take's WAV.
  EXPECT_EQ(requests[0].parts[0].data.substr(0, 4), "RIFF");
}

TEST_F(AudioTakes, AFailedTrackKeepsItsFileAndTheRecord) {
  // Must come before the route below, which replaces the one start() sets. Its replies are used in
  // order, and tracks go out as microphone, system, mixed, so the 500 meets the system track.
  start({.library = false});
  // The system track's upload fails.
  standin_.route("POST", kRecordings,
                 std::vector<Reply>{Reply::with_json(201, {{"data", nullptr}}),
                                    Reply::with_json(500, {{"message", "storage is down"}}),
                                    Reply::with_json(201, {{"data", nullptr}})},
                 Auth::access);
  ASSERT_EQ(toggle(), true);
  auto take = running_take();
  ASSERT_TRUE(take);
  ASSERT_TRUE(take_filled());
  ASSERT_EQ(toggle(), false);
  const fs::path mixed = folder() / (take->id + "-mixed.m4a");
  // Both conditions are needed: the third request is logged before its answer leads to the file's
  // removal, and the mixed file is also absent before it has been made.
  ASSERT_TRUE(eventually([&] { return standin_.count("POST", kRecordings) == 3 && !fs::exists(mixed); }));
  EXPECT_EQ(names_in(folder()), (std::set<std::string>{take->id + "-system.m4a", take->id + ".json"}));
  auto record = json::parse(base::read_file(folder() / (take->id + ".json")).value_or("null"));
  EXPECT_EQ(record["id"], take->id);
  EXPECT_TRUE(record.contains("end_ms"));
}

TEST_F(AudioTakes, AnUnreadableTrackKeepsTheRecordForTheNextLaunch) {
  // Set before the take is stopped, since encoding follows the stop. Only the system track is
  // affected, so two uploads are expected instead of three.
  encoder_->unreadable_for("-system.wav");
  start({.library = false});
  ASSERT_EQ(toggle(), true);
  auto take = running_take();
  ASSERT_TRUE(take);
  ASSERT_TRUE(take_filled());
  ASSERT_EQ(toggle(), false);
  const fs::path mixed = folder() / (take->id + "-mixed.m4a");
  ASSERT_TRUE(eventually([&] { return standin_.count("POST", kRecordings) == 2 && !fs::exists(mixed); }));
  // The two readable tracks went; the record stays so that the unread one is sent later.
  EXPECT_EQ(names_in(folder()), (std::set<std::string>{take->id + "-system.m4a", take->id + ".json"}));
}

TEST_F(AudioTakes, AFailedRowInsertFallsBackToTheRecordAndADirectUpload) {
  store::test::RawDb(dir_ / "brunq.sqlite")
      .exec("CREATE TRIGGER refuse BEFORE INSERT ON meeting_recordings BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The trigger is already in place, so the take's row is refused while the recording itself
  // starts normally. The take then behaves as if there were no library: a record beside the files,
  // and three direct uploads on stopping.
  start();
  ASSERT_EQ(toggle(), true);
  auto take = running_take();
  ASSERT_TRUE(take);
  EXPECT_TRUE(fs::exists(folder() / (take->id + ".json")));
  EXPECT_TRUE(take_rows().empty());
  ASSERT_TRUE(take_filled());
  ASSERT_EQ(toggle(), false);
  ASSERT_TRUE(eventually([&] { return names_in(folder()).empty(); }));
  EXPECT_EQ(standin_.count("POST", kRecordings), 3u);
}

}  // namespace
}  // namespace brunq::content

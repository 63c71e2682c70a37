// The take recovery at launch over take folders left by an earlier run (records and WAV files made by the WAV
// writer, cut ones with the sizes an unfinished header carries) against the stand-in service, on a manual clock.
#include "content/take_recovery.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api_client.h"
#include "base/files.h"
#include "base/runtime.h"
#include "base/task_clock.h"
#include "core/app_state.h"
#include "core/config.h"
#include "recorder/recorder.h"
#include "standin/standin.h"
#include "support/log_capture.h"
#include "support/signed_in.h"
#include "support/temp_dir.h"
#include "take_fixtures.h"

namespace brunq::content {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using standin::Auth;
using standin::Reply;
using test::cut;
using test::names_in;
using test::seconds_of;
using test::write_text;
using test::write_wav;
using Sent = std::vector<std::pair<std::string, std::string>>;

// The signed-in and the signed-out client are both built with this same app id, so the two kinds
// of state differ in their session and not in the app they name.
constexpr std::string_view kRecoveryApp = "io.brunq.test";
constexpr const char* kRecoveryRecordings = "/v1/meetings/m-1/recordings";

// What the recovery itself logged.
std::vector<std::string> takes_lines(brunq::test::LogCapture& logs) {
  std::vector<std::string> out;
  // The search text has a space on each side, so a longer log target that only begins with the
  // same words is not counted.
  for (auto& line : logs.lines())
    if (line.find(" brunq_desktop_lib::takes ") != std::string::npos) out.push_back(line);
  return out;
}

class TakeRecoveryTest : public testing::Test {
 protected:
  void SetUp() override {
    standin_.start();
    // Every track upload succeeds by default. A test that needs something to happen during an
    // upload routes the same path again with its own handler.
    standin_.route("POST", kRecoveryRecordings, Reply::with_json(201, {{"data", nullptr}}), Auth::access);
    fs::create_directories(folder());
  }
  void TearDown() override {
    runtime_.shutdown();
    standin_.stop();
  }

  // Builds a state without a library (the last argument is none), so whatever the recovery finds
  // must come from the files on disk. The copying encoder lets fake tracks pass through encoding
  // without FFmpeg.
  std::shared_ptr<core::AppState> make_state(bool signed_in) {
    std::shared_ptr<api::ApiClient> client;
    if (signed_in)
      client = signed_in_.emplace(standin_, kRecoveryApp).client();
    else
      client = api::new_api_client(standin_.base_url(), std::string(kRecoveryApp), "nobody");
    auto state = std::make_shared<core::AppState>(core::app_config(), client, std::nullopt);
    state->recorder = std::make_shared<recorder::Recorder>(runtime_.clock());
    state->platform.m4a_encoder = encoder_;
    return state;
  }

  fs::path data() const { return dir_ / "data"; }
  // The recovery is handed data() alone and has to find this folder itself, as recordings/<meeting
  // id> below it.
  fs::path folder() const { return data() / "recordings" / "m-1"; }
  fs::path file(const std::string& name) const { return folder() / name; }

  // Runs the task to its end; the clock moves past its delay once it sleeps.
  void recover(std::shared_ptr<core::AppState> state) {
    TakeRecovery recovery{state, &runtime_, data()};
    auto done = asio::co_spawn(runtime_.executor(), recover_takes(std::move(recovery)), asio::use_future);
    // Polls in real time, for about 20 s at most, until the coroutine sleeps. Moving the manual
    // clock earlier would wake nobody, and the delay would then be counted from the later time.
    // Since a finished run leaves no sleeper behind, a test can call recover() several times.
    for (int i = 0; i < 20000 && clock_->sleepers().empty(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock_->sleepers().size(), 1u);
    EXPECT_EQ(clock_->advance(19s), 0u);  // not before its 20 s
    EXPECT_EQ(clock_->advance(1s), 1u);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    // get() rethrows whatever the coroutine threw, so an exception in the recovery fails the test
    // instead of being lost.
    done.get();
  }

  // Makes the recorder look busy with take `id` by filling its session slot under the session's
  // own lock. No audio is recorded.
  void running_take(std::shared_ptr<core::AppState> state, const std::string& id) {
    auto recorder = state->recorder;
    auto fill = [recorder, id]() -> asio::awaitable<void> {
      auto slot = co_await recorder->session.lock();
      recorder::RecordingSession session;
      session.meeting_id = "m-1";
      session.started = recorder->clock.monotonic();
      session.take = recorder::AudioTake{id, "unused", std::nullopt, 0};
      *slot = std::move(session);
    };
    // Blocks until the slot is filled. The wait also keeps `fill` alive: the coroutine reads
    // `recorder` and `id` from the lambda object, which must outlive it.
    asio::co_spawn(runtime_.executor(), fill(), asio::use_future).get();
  }

  // One pair per upload, in arrival order: the track label, such as "t1:microphone", and the
  // take's end in milliseconds. Both are picked by position in the multipart body (second and
  // sixth part), so reordering the form's fields breaks these tests.
  Sent sent() {
    Sent out;
    for (const auto& r : standin_.requests("POST", kRecoveryRecordings)) out.emplace_back(r.parts.at(1).data, r.parts.at(5).data);
    return out;
  }

  brunq::test::TempDir dir_;
  // Must stay above runtime_: members are initialised in declaration order, and the runtime is
  // constructed with this clock.
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  base::Runtime runtime_{2, 2, "recovery-rt", clock_};
  std::shared_ptr<test::CopyingEncoder> encoder_ = std::make_shared<test::CopyingEncoder>();
  standin::Standin standin_;
  std::optional<brunq::test::SignedIn> signed_in_;
};

TEST_F(TakeRecoveryTest, ACutOffTakeIsRepairedUploadedAndLeavesNothing) {
  brunq::test::LogCapture logs;
  write_wav(file("t1-microphone.wav"), seconds_of(1.5));
  write_wav(file("t1-system.wav"), seconds_of(2.25));
  // With both header sizes at 0, the length has to come from the file itself.
  cut(file("t1-microphone.wav"));
  cut(file("t1-system.wav"));
  // There is no end_ms, as the take never ended. The end expected below comes from the longer
  // track: 1000 + 2250 = 3250, and all three uploads carry it, the 1.5 s microphone track
  // included.
  write_text(file("t1.json"), R"({"id":"t1","meeting_id":"m-1","start_ms":1000})");
  recover(make_state(true));
  EXPECT_EQ(sent(), (Sent{{"t1:microphone", "3250"}, {"t1:system", "3250"}, {"t1:mixed", "3250"}}));
  EXPECT_TRUE(names_in(folder()).empty()) << ::testing::PrintToString(names_in(folder()));
  // The capture starts before the state is built, so this also requires that nothing else is
  // logged ahead of the recovery's line.
  EXPECT_EQ(logs.lines().front(),
            "info brunq_desktop_lib::takes recording t1: recovered after the app stopped mid-take");
}

TEST_F(TakeRecoveryTest, WhatIsOnDiskDecidesTheEndAndTheTracks) {
  struct Case {
    const char* name;
    std::vector<std::string> m4a;  // M4A files left (no WAV files when any)
    Sent sent;
  };
  const Case cases[] = {
      // The WAV files are there (the encoding failed before): their lengths decide, not the record.
      {"WAV files", {}, {{"t1:microphone", "2000"}, {"t1:system", "2000"}, {"t1:mixed", "2000"}}},
      {"M4A files only", {"microphone", "system", "mixed"},
       {{"t1:microphone", "9000"}, {"t1:system", "9000"}, {"t1:mixed", "9000"}}},
      // The microphone track went out before: the others still do.
      {"microphone sent before", {"system", "mixed"}, {{"t1:system", "9000"}, {"t1:mixed", "9000"}}},
  };
  // One state serves all the cases. Each case ends with an empty folder, which is what the next
  // one starts from.
  auto state = make_state(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.clear_log();
    if (c.m4a.empty()) {
      // The longer track lasts 1 s, so the end is 1000 + 1000 = 2000 although the record says
      // 9000. With M4A files alone, the record's 9000 is used.
      write_wav(file("t1-microphone.wav"), seconds_of(1));
      write_wav(file("t1-system.wav"), seconds_of(0.5));
    }
    // The content is just the track's name, not audio, so these cases pass only if a finished M4A
    // is sent without being decoded or measured.
    for (const auto& kind : c.m4a) write_text(file("t1-" + kind + ".m4a"), kind);
    write_text(file("t1.json"), R"({"end_ms":9000,"id":"t1","meeting_id":"m-1","start_ms":1000})");
    recover(state);
    EXPECT_EQ(sent(), c.sent);
    EXPECT_TRUE(names_in(folder()).empty()) << ::testing::PrintToString(names_in(folder()));
  }
}

// A take cut off before its microphone file got its first buffer: its system track still goes, and a take with
// no audio at all is removed with its record.
TEST_F(TakeRecoveryTest, AnEmptyMicrophoneFileHoldsNothingBack) {
  struct Case {
    const char* name;
    std::optional<double> system;  // seconds in the cut system file; none: an empty file
    Sent sent;
  };
  const Case cases[] = {{"system audio", 1.0, {{"t1:system", "2000"}}}, {"no audio at all", std::nullopt, {}}};
  auto state = make_state(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.clear_log();
    // Zero bytes, without even a header, unlike what cut() leaves. With no microphone sample there
    // is nothing to mix, so the first case expects the system track alone, ending at 1000 + 1000 =
    // 2000.
    write_text(file("t1-microphone.wav"), "");
    if (c.system) {
      write_wav(file("t1-system.wav"), seconds_of(*c.system));
      cut(file("t1-system.wav"));
    } else {
      write_text(file("t1-system.wav"), "");
    }
    write_text(file("t1.json"), R"({"id":"t1","meeting_id":"m-1","start_ms":1000})");
    recover(state);
    EXPECT_EQ(sent(), c.sent);
    EXPECT_TRUE(names_in(folder()).empty()) << ::testing::PrintToString(names_in(folder()));
  }
}

TEST_F(TakeRecoveryTest, RecordsThatCannotBeUsedAreGivenUpAndLeftAlone) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"a.json", "not json"},
      {"b.json", R"({"id":"b","meeting_id":"m-1","start_ms":-5})"},
      {"c.json", R"({"id":"c","meeting_id":"m-1","start_ms":1.5})"},
      {"d.json", R"({"id":"d","meeting_id":"m-1","start_ms":"1000"})"},
      {"e.json", R"({"id":7,"meeting_id":"m-1","start_ms":1000})"},
      {"f.json", R"({"id":"f","start_ms":1000})"},  // WAV present, no meeting id
      {"g.json", R"({"id":"g","meeting_id":"m-1","start_ms":1000})"},  // nothing of the take left
      {"h.json", R"({"id":"..","meeting_id":"m-1","start_ms":1000})"},
      {"i.json", R"({"id":"../m-2/i","meeting_id":"m-1","start_ms":1000})"},
  };
  for (const auto& [name, text] : bad) write_text(file(name), text);
  // Gives f.json real audio, so that the absent meeting id is the only reason left to give it up.
  write_wav(file("f-microphone.wav"), seconds_of(1));
  // Files beside the records that an id with a path in it would name.
  fs::create_directories(data() / "recordings" / "m-2");
  // Joined to the m-1 folder, the id "../m-2/i" leads to exactly this file. Without it the record
  // would be given up for lack of audio, as g.json is, and the path in the id would go untested.
  write_wav(data() / "recordings" / "m-2" / "i-microphone.wav", seconds_of(1));
  // Not records at all: the extension in capitals, and a name that is only an extension.
  write_text(file("j.JSON"), R"({"id":"j","meeting_id":"m-1","start_ms":1000})");
  // The record and its audio are both usable, so if the name j.JSON were accepted, an upload would
  // show up in the count below.
  write_wav(file("j-microphone.wav"), seconds_of(1));
  // std::filesystem takes a name with only a leading dot as a stem with an empty extension, so
  // ".json" has no ".json" extension.
  write_text(file(".json"), R"({"id":"k","meeting_id":"m-1","start_ms":1000})");
  write_wav(file("k-microphone.wav"), seconds_of(1));
  const auto before = names_in(folder());

  brunq::test::LogCapture logs;
  recover(make_state(true));
  EXPECT_EQ(standin_.count("POST", kRecoveryRecordings), 0u);
  EXPECT_EQ(names_in(folder()), before);
  EXPECT_EQ(names_in(data() / "recordings" / "m-2"), std::set<std::string>{"i-microphone.wav"});
  std::set<std::string> warned;
  // Sets, because the order in which a folder is listed is not fixed. The lines are not filtered
  // by target, so an extra line from elsewhere fails the comparison too, as would a warning about
  // j.JSON or .json.
  for (const auto& line : logs.lines()) warned.insert(line);
  std::set<std::string> expected;
  for (const auto& entry : bad)
    expected.insert("warn brunq_desktop_lib::takes recording: couldn't recover " + file(entry.first).string());
  EXPECT_EQ(warned, expected);
}

TEST_F(TakeRecoveryTest, SignedOutOrWithATakeRunningNothingIsTouchedOrLogged) {
  write_text(file("t1-microphone.m4a"), "mic");
  write_text(file("t1.json"), R"({"id":"t1","meeting_id":"m-1","start_ms":1000})");
  // A pass that read this folder would warn about this record, so the empty log below shows that
  // the pass stopped before looking at the records.
  write_text(file("bad.json"), "not json");
  const auto before = names_in(folder());
  {
    SCOPED_TRACE("signed out");
    brunq::test::LogCapture logs;
    recover(make_state(false));
    EXPECT_EQ(takes_lines(logs), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("take running");
    auto state = make_state(true);
    // The running take is t9, which has no files here: a take in progress holds back the whole
    // pass, not just its own record.
    running_take(state, "t9");
    brunq::test::LogCapture logs;
    recover(state);
    EXPECT_EQ(takes_lines(logs), std::vector<std::string>{});
  }
  EXPECT_EQ(standin_.count("POST", kRecoveryRecordings), 0u);
  EXPECT_EQ(names_in(folder()), before);
}

TEST_F(TakeRecoveryTest, ATakeStartedDuringThePassIsPassedOver) {
  auto state = make_state(true);
  for (const char* id : {"t1", "t2"}) {
    write_text(file(std::string(id) + "-microphone.m4a"), id);
    write_text(file(std::string(id) + ".json"),
               fmt::format(R"({{"id":"{}","meeting_id":"m-1","start_ms":1000}})", id));
  }
  // While the first take's track is being sent, the other take id starts recording.
  standin_.route(
      "POST", kRecoveryRecordings,
      standin::Handler([this, state](const standin::LoggedRequest& r) {
        // Either take may come first, as the listing order is not fixed. The label tells which one
        // is being sent: "t1:microphone" makes t2 the other.
        const std::string other = r.parts.at(1).data.starts_with("t1:") ? "t2" : "t1";
        // Returns only once the session is set, so the recovery cannot get its answer and move on
        // to the other take before that take counts as running.
        running_take(state, other);
        return Reply::with_json(201, {{"data", nullptr}});
      }),
      Auth::access);
  recover(state);
  auto requests = standin_.requests("POST", kRecoveryRecordings);
  // The first take has a single track, so one request means that the other take was never sent.
  ASSERT_EQ(requests.size(), 1u);
  const std::string first = requests[0].parts.at(1).data.substr(0, 2);
  const std::string other = first == "t1" ? "t2" : "t1";
  EXPECT_EQ(names_in(folder()), (std::set<std::string>{other + "-microphone.m4a", other + ".json"}));
}

// The launch's cleaning: in every take folder, the temporaries that encodes cut off left (".<stem>.<6 letters or
// digits>.m4a") go; the take's own files, names that only look alike, folders and links stay.
TEST(EncoderLeftovers, OnlyTheEncodersTemporariesGo) {
  brunq::test::TempDir dir;
  const fs::path m1 = dir / "recordings" / "m-1";
  const fs::path m2 = dir / "recordings" / "m-2";
  fs::create_directories(m1);
  fs::create_directories(m2);
  const std::vector<std::string> removed{".t1-microphone.a1B2c3.m4a", ".t1-mixed.ZZZZZZ.m4a"};
  // Each name misses the pattern in one way or another: five or seven characters instead of six, a
  // dash among them, no leading dot, an empty stem, or a different ending.
  const std::vector<std::string> kept{
      "t1-microphone.wav",        "t1-microphone.m4a",          "t1.json",
      ".t1-microphone.a1B2c.m4a", ".t1-microphone.a1B2c3d.m4a", ".t1-microphone.a1-2c3.m4a",
      "t1-microphone.a1B2c3.m4a", "..a1B2c3.m4a",               ".t1-microphone.a1B2c3.wav",
      ".t1.json.tmp-1234"};
  for (const auto& name : removed) write_text(m1 / name, "partial");
  for (const auto& name : kept) write_text(m1 / name, "kept");
  write_text(m2 / ".t2-system.k9k9k9.m4a", "partial");
  // The names of this folder and of the link below do fit the pattern ("dir000" and "link00" are
  // six characters each), so only their file type can save them.
  fs::create_directory(m2 / ".t2-system.dir000.m4a");
  fs::create_symlink(m1 / "t1-microphone.wav", m2 / ".t2-system.link00.m4a");
  // Fits the pattern as well, but lies directly in recordings, one level above the take folders.
  write_text(dir / "recordings" / ".loose.a1B2c3.m4a", "not in a take folder");

  brunq::test::LogCapture logs;
  remove_encoder_leftovers(dir.path());
  EXPECT_EQ(names_in(m1), std::set<std::string>(kept.begin(), kept.end()));
  EXPECT_EQ(names_in(m2), (std::set<std::string>{".t2-system.dir000.m4a", ".t2-system.link00.m4a"}));
  EXPECT_TRUE(fs::exists(dir / "recordings" / ".loose.a1B2c3.m4a"));
  // The link in m-2 points here, so this would catch a removal that followed the link to its
  // target.
  EXPECT_TRUE(fs::exists(m1 / "t1-microphone.wav"));
  // One line per removed file: two in m-1 and one in m-2.
  EXPECT_EQ(takes_lines(logs).size(), 3u);
  // rfind with position 0 is a prefix test. The first line has to be about m-1, while which of its
  // two files went first is left open.
  EXPECT_EQ(takes_lines(logs).at(0).rfind("info brunq_desktop_lib::takes recording: removed " + m1.string() + "/.", 0), 0u)
      << takes_lines(logs).at(0);

  // No recordings folder at all: nothing to do.
  brunq::test::TempDir empty;
  // There is nothing to compare afterwards; the check is that the call returns without throwing.
  remove_encoder_leftovers(empty.path());
}

}  // namespace
}  // namespace brunq::content

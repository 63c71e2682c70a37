// The upload steps of the background uploads against the stand-in service, with a library file, take files made
// by the WAV writer (cut ones with the sizes an unfinished header carries) and a fixed library clock.
#include "content/uploads.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/api_client.h"
#include "base/files.h"
#include "base/runtime.h"
#include "base/task_clock.h"
#include "base/time.h"
#include "native/recording_wav.h"
#include "standin/standin.h"
#include "store/sqlite_helpers.h"
#include "store/store.h"
#include "support/http_date.h"
#include "support/log_capture.h"
#include "support/signed_in.h"
#include "support/small_disk.h"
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
using Rows = std::vector<std::vector<std::string>>;

constexpr std::string_view kUploadsApp = "io.brunq.test";
constexpr const char* kUploadsRecordings = "/v1/meetings/m-1/recordings";
constexpr const char* kScreenshots = "/v1/meetings/m-1/annotations/screenshots";
constexpr const char* kUploads = "brunq_desktop_lib::uploads";

class Uploads : public testing::Test {
 protected:
  void SetUp() override {
    standin_.start();
    client_ = signed_in_.emplace(standin_, kUploadsApp).client();
    auto opened = store::open_store(dir_ / "brunq.sqlite");
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
    store_->set_clock_for_tests([this] { return now_; });
    fs::create_directories(folder());
    standin_.route("POST", kUploadsRecordings, Reply::with_json(201, {{"data", nullptr}}), Auth::access);
  }
  void TearDown() override {
    runtime_.shutdown();
    standin_.stop();
  }

  fs::path folder() const { return dir_ / "recordings" / "m-1"; }
  fs::path file(const std::string& name) const { return folder() / name; }

  // A take row as the recorder writes it; `ended` marks it as a finished take does.
  void insert(const std::string& id, bool system, std::optional<std::int64_t> end_ms, std::int64_t start_ms = 1000) {
    std::optional<fs::path> system_file;
    if (system) system_file = file(id + "-system.wav");
    ASSERT_TRUE(store_->insert_recording_row(id, "m-1", "user-1", start_ms, file(id + "-microphone.wav"), system_file));
    if (end_ms) {
      ASSERT_TRUE(store_->mark_recording_ended(id, *end_ms, true));
    }
  }
  // The row as the uploads task reads it (cut-off ones included).
  store::PendingRecording pending(const std::string& id) {
    for (auto& row : store_->pending_recording_rows("user-1", std::nullopt, true))
      if (row.id == id) return row;
    ADD_FAILURE() << "no due row " << id;
    return {};
  }
  Rows row(const std::string& id) {
    return store::test::RawDb(dir_ / "brunq.sqlite")
        .rows("SELECT ended, end_ms, system_file IS NOT NULL, microphone_uploaded_at IS NOT NULL, "
              "system_uploaded_at IS NOT NULL, mixed_uploaded_at IS NOT NULL, upload_attempts, next_upload_at, "
              "upload_error FROM meeting_recordings WHERE id = '" + id + "'");
  }

  void run(asio::awaitable<void> step) {
    auto done = asio::co_spawn(runtime_.executor(), std::move(step), asio::use_future);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    done.get();
  }
  void upload(const std::string& id) {
    TakeUploader uploader{client_, encoder_, runtime_.blocking_pool().get_executor()};
    run(upload_recording(pending(id), std::move(uploader), store_));
  }

  // The kind and end of every recording request, in order.
  std::vector<std::pair<std::string, std::string>> sent() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : standin_.requests("POST", kUploadsRecordings)) out.emplace_back(r.parts.at(3).data, r.parts.at(5).data);
    return out;
  }
  std::string later(std::chrono::seconds d) const { return base::format_rfc3339(now_ + d); }

  brunq::test::TempDir dir_;
  base::SystemTime now_ = *base::parse_rfc3339("2026-03-01T10:00:00.000Z");
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  base::Runtime runtime_{2, 2, "uploads-rt", clock_};
  std::shared_ptr<test::CopyingEncoder> encoder_ = std::make_shared<test::CopyingEncoder>();
  standin::Standin standin_;
  std::optional<brunq::test::SignedIn> signed_in_;
  std::shared_ptr<api::ApiClient> client_;
  std::shared_ptr<store::Store> store_;
};

TEST_F(Uploads, AnEndedTakeSendsItsThreeTracksInOrderThenTheRowGoes) {
  brunq::test::LogCapture logs;
  write_wav(file("t1-microphone.wav"), seconds_of(1));
  write_wav(file("t1-system.wav"), seconds_of(1));
  const auto microphone_bytes = base::read_file(file("t1-microphone.wav"));
  insert("t1", true, 4000);
  upload("t1");

  auto requests = standin_.requests("POST", kUploadsRecordings);
  ASSERT_EQ(requests.size(), 3u);
  // The file part is the track file's bytes (here the copying encoder's copy of the WAV), read as it was sent.
  EXPECT_EQ(requests[0].parts.at(0).data, microphone_bytes.value_or(""));
  EXPECT_EQ(requests[0].parts.at(0).content_type, "audio/mp4");
  EXPECT_EQ(requests[0].parts.at(0).filename, "t1-microphone.m4a");
  EXPECT_EQ(requests[0].parts.at(1).data, "t1:microphone");
  EXPECT_EQ(requests[2].parts.at(0).filename, "t1-mixed.m4a");
  EXPECT_EQ(requests[2].parts.at(1).data, "t1:mixed");
  EXPECT_EQ(requests[2].parts.at(4).data, "1000");
  EXPECT_EQ(sent(), (std::vector<std::pair<std::string, std::string>>{
                        {"microphone", "4000"}, {"system", "4000"}, {"mixed", "4000"}}));
  EXPECT_TRUE(row("t1").empty());
  // Every file of the take is gone, and its meeting's folder with them.
  EXPECT_FALSE(fs::exists(folder())) << ::testing::PrintToString(names_in(folder()));
  EXPECT_TRUE(fs::is_directory(folder().parent_path()));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"info brunq_desktop_lib::uploads recording t1: microphone uploaded",
                                                    "info brunq_desktop_lib::uploads recording t1: system uploaded",
                                                    "info brunq_desktop_lib::uploads recording t1: mixed uploaded"}));
}

TEST_F(Uploads, TracksSentBeforeAreSkipped) {
  write_text(file("t1-mixed.m4a"), "mix");
  insert("t1", true, 4000);
  store_->mark_track_uploaded("t1", store::TakeTrack::microphone);
  store_->mark_track_uploaded("t1", store::TakeTrack::system);
  write_text(file("shot.png"), "png");  // another file of the meeting: the folder stays for it
  upload("t1");
  EXPECT_EQ(sent(), (std::vector<std::pair<std::string, std::string>>{{"mixed", "4000"}}));
  EXPECT_TRUE(row("t1").empty());
  EXPECT_EQ(names_in(folder()), std::set<std::string>{"shot.png"});
}

TEST_F(Uploads, AFailedTrackBacksOffAndTheNextTurnSendsOnlyWhatIsLeft) {
  brunq::test::LogCapture logs;
  standin_.route("POST", kUploadsRecordings,
                 std::vector<Reply>{Reply::with_json(201, {{"data", nullptr}}),
                                    Reply::with_json(503, {{"message", "storage is busy"}}),
                                    Reply::with_json(201, {{"data", nullptr}})},
                 Auth::access);
  write_wav(file("t1-microphone.wav"), seconds_of(1));
  write_wav(file("t1-system.wav"), seconds_of(1));
  insert("t1", true, 4000);
  upload("t1");

  EXPECT_EQ(row("t1"), (Rows{{"1", "4000", "1", "1", "0", "0", "1", later(30s), "storage is busy"}}));
  EXPECT_EQ(names_in(folder()), (std::set<std::string>{"t1-system.m4a", "t1-mixed.m4a"}));
  EXPECT_EQ(logs.lines().back(), "warn brunq_desktop_lib::uploads recording t1: system not uploaded yet: storage is busy");
  // Not due again before its back-off.
  EXPECT_TRUE(store_->pending_recording_rows("user-1", std::nullopt, true).empty());

  now_ += 30s;
  upload("t1");
  EXPECT_EQ(sent(), (std::vector<std::pair<std::string, std::string>>{
                        {"microphone", "4000"}, {"system", "4000"}, {"system", "4000"}, {"mixed", "4000"}}));
  // The retry is the same upload to the service: the same client_id.
  const auto requests = standin_.requests("POST", kUploadsRecordings);
  EXPECT_EQ(requests.at(1).parts.at(1).data, "t1:system");
  EXPECT_EQ(requests.at(2).parts.at(1).data, "t1:system");
  EXPECT_TRUE(row("t1").empty());
  EXPECT_TRUE(names_in(folder()).empty());
}

// A service that turns a track away for now with "Retry-After" gets no attempt of that take before the time it
// asked (seconds or an HTTP date, at most an hour), even when the back-off alone would try sooner.
TEST_F(Uploads, ARetryAfterHoldsTheTakeBackAsLongAsTheServiceAsks) {
  struct Case {
    const char* name;
    unsigned status;
    std::string retry_after;
    std::chrono::seconds at_least, at_most;
  };
  // An HTTP date ten minutes ahead of the real clock: the client counts from the answer's arrival.
  const std::string date = brunq::test::http_date(std::chrono::system_clock::now() + 600s);
  const Case cases[] = {
      {"seconds", 429, "120", 120s, 120s},
      {"a date", 503, date, 590s, 600s},
      {"beyond an hour", 429, "86400", 3600s, 3600s},
      {"sooner than the back-off", 503, "5", 30s, 30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.clear_log();
    Reply busy = Reply::with_json(c.status, {{"message", "slow down"}});
    busy.headers = {{"Retry-After", c.retry_after}};
    fs::create_directories(folder());  // the last case's upload removed the emptied folder
    standin_.route("POST", kUploadsRecordings, std::vector<Reply>{busy, Reply::with_json(201, {{"data", nullptr}})},
                   Auth::access);
    write_text(file("t1-microphone.m4a"), "mic");
    insert("t1", false, 4000);
    upload("t1");
    ASSERT_EQ(sent().size(), 1u);

    const auto next = base::parse_rfc3339(row("t1").at(0).at(7));
    ASSERT_TRUE(next);
    EXPECT_GE(*next - now_, c.at_least);
    EXPECT_LE(*next - now_, c.at_most);
    // Not due a second before the time asked; due at it, and then sent.
    const base::SystemTime started = now_;
    now_ = *next - 1s;
    EXPECT_TRUE(store_->pending_recording_rows("user-1", std::nullopt, true).empty());
    now_ = *next;
    upload("t1");
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_TRUE(row("t1").empty());
    now_ = started;
  }
}

TEST_F(Uploads, RefusedByTheServiceTheRowGoesAndTheFilesStay) {
  for (unsigned status : {403u, 404u}) {
    SCOPED_TRACE(status);
    standin_.clear_log();
    brunq::test::LogCapture logs;
    standin_.route("POST", kUploadsRecordings, Reply::with_json(status, {{"message", "no such meeting"}}), Auth::access);
    write_text(file("t1-microphone.m4a"), "mic");
    write_text(file("t1-system.m4a"), "sys");
    insert("t1", true, 4000);
    upload("t1");
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_TRUE(row("t1").empty());
    EXPECT_EQ(names_in(folder()), (std::set<std::string>{"t1-microphone.m4a", "t1-system.m4a"}));
    EXPECT_EQ(logs.lines(), std::vector<std::string>{fmt::format(
                                "warn {} recording t1: core refused it ({}), dropped", kUploads, status)});
  }
}

TEST_F(Uploads, ACutOffTakeIsRepairedAndSentWithTheLongerTracksEnd) {
  brunq::test::LogCapture logs;
  write_wav(file("t1-microphone.wav"), seconds_of(10.5));
  write_wav(file("t1-system.wav"), seconds_of(12.25));
  cut(file("t1-microphone.wav"));
  cut(file("t1-system.wav"));
  insert("t1", true, std::nullopt);
  standin_.route("POST", kUploadsRecordings,
                 std::vector<Reply>{Reply::with_json(201, {{"data", nullptr}}),
                                    Reply::with_json(500, {{"message", "later"}})},
                 Auth::access);
  upload("t1");
  EXPECT_EQ(sent(), (std::vector<std::pair<std::string, std::string>>{{"microphone", "13250"}, {"system", "13250"}}));
  // Marked ended with its end: the next turn is an ordinary one.
  EXPECT_EQ(row("t1").at(0).at(0), "1");
  EXPECT_EQ(row("t1").at(0).at(1), "13250");
  EXPECT_EQ(logs.lines().front(),
            "info brunq_desktop_lib::uploads recording t1: recovered after the app stopped mid-take");
}

TEST_F(Uploads, AnUnrepairableSystemWavLeavesTheMicrophoneTrackAlone) {
  write_wav(file("t1-microphone.wav"), seconds_of(2));
  cut(file("t1-microphone.wav"));
  write_text(file("t1-system.wav"), "RIFF");  // shorter than a header
  insert("t1", true, std::nullopt);
  standin_.route("POST", kUploadsRecordings, Reply::with_json(500, {{"message", "later"}}), Auth::access);
  upload("t1");
  EXPECT_EQ(sent(), (std::vector<std::pair<std::string, std::string>>{{"microphone", "3000"}}));
  // Its system file is gone from the row, and the file too: too short for a header, it held no audio.
  EXPECT_EQ(row("t1").at(0).at(2), "0");
  EXPECT_FALSE(fs::exists(file("t1-system.wav")));
  EXPECT_EQ(encoder_->inputs(), std::vector<fs::path>{file("t1-microphone.wav")});
}

// A cut-off take whose system track the stop kept as silence on a full disk before its header could reach it:
// while the disk stays full the take waits, its system track kept in the row and on the disk; once there is room
// its three tracks go, the system one as long as the microphone's.
TEST_F(Uploads, ASystemTrackWhoseHeaderWaitsForRoomStaysInTheTake) {
  brunq::test::SmallDisk disk(1 << 20);
  BRUNQ_REQUIRE_SMALL_DISK(disk);
  const fs::path microphone = disk / "t1-microphone.wav";
  const fs::path system = disk / "t1-system.wav";
  write_wav(microphone, seconds_of(2));
  cut(microphone);
  std::ofstream(system).close();
  ASSERT_TRUE(native::extend_recording_wav(system, 2 * 48000));
  ASSERT_TRUE(store_->insert_recording_row("t1", "m-1", "user-1", 1000, microphone, system));
  ASSERT_TRUE(disk.fill());
  upload("t1");
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(row("t1").at(0).at(2), "1");
  EXPECT_EQ(fs::file_size(system), 44u + 4u * 48000u);

  disk.make_room();
  now_ += 1h;
  upload("t1");
  EXPECT_EQ(sent(), (std::vector<std::pair<std::string, std::string>>{
                        {"microphone", "3000"}, {"system", "3000"}, {"mixed", "3000"}}));
  EXPECT_EQ(encoder_->inputs().at(1), system);
  EXPECT_TRUE(row("t1").empty());
}

// A cut-off take whose microphone WAV holds audio that cannot be repaired (its header overwritten) keeps its row,
// backing off, with every file where it was: nothing is sent and nothing is left without a row. The same take
// with its header intact is repaired and sent.
TEST_F(Uploads, AMicrophoneWavHoldingAudioThatCannotBeRepairedKeepsItsRow) {
  struct Case {
    const char* name;
    bool damaged;
    bool system;  // an empty system file beside it
  };
  const Case cases[] = {{"damaged", true, false}, {"damaged, empty system file", true, true}, {"intact", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.clear_log();
    brunq::test::LogCapture logs;
    fs::create_directories(folder());  // a case before may have taken the emptied folder away
    write_wav(file("t1-microphone.wav"), seconds_of(2));
    cut(file("t1-microphone.wav"));
    if (c.damaged) {
      std::fstream f(file("t1-microphone.wav"), std::ios::in | std::ios::out | std::ios::binary);
      f.write(std::string(12, '\x5A').data(), 12);  // "RIFF" and "WAVE" gone
    }
    const auto bytes = base::read_file(file("t1-microphone.wav")).value();
    if (c.system) write_text(file("t1-system.wav"), "");
    insert("t1", c.system, std::nullopt);
    upload("t1");
    if (!c.damaged) {
      EXPECT_EQ(sent(), (std::vector<std::pair<std::string, std::string>>{{"microphone", "3000"}}));
      EXPECT_TRUE(row("t1").empty());
      EXPECT_TRUE(!fs::exists(folder()) || names_in(folder()).empty());
      continue;
    }
    EXPECT_EQ(standin_.count("POST", kUploadsRecordings), 0u);
    EXPECT_TRUE(encoder_->inputs().empty());
    auto r = row("t1");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][0], "0");  // not marked ended: the next turn tries the repair again
    EXPECT_EQ(r[0][6], "1");
    EXPECT_EQ(r[0][7], later(30s));
    EXPECT_EQ(base::read_file(file("t1-microphone.wav")).value(), bytes);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_TRUE(logs.lines()[0].starts_with(
        "warn brunq_desktop_lib::uploads recording t1: couldn't repair the microphone track: "))
        << logs.lines()[0];
    // Not due again before its back-off; then it is, and waits again.
    EXPECT_TRUE(store_->pending_recording_rows("user-1", std::nullopt, true).empty());
    now_ += 30s;
    upload("t1");
    EXPECT_EQ(row("t1").at(0).at(6), "2");
    EXPECT_TRUE(fs::exists(file("t1-microphone.wav")));
    store_->delete_recording_row("t1");
    fs::remove_all(folder());
  }
}

// A take that holds no audio (cut off within a fraction of a second, or ended with headers alone) is removed
// with its files; nothing is encoded or sent.
TEST_F(Uploads, ATakeWithoutAudioIsRemovedWithItsFiles) {
  struct Case {
    const char* name;
    bool ended;
    bool headers;  // the files hold a header alone; else they are empty
  };
  const Case cases[] = {{"cut off at once", false, false}, {"ended with headers alone", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"t1-microphone.wav", "t1-system.wav"}) {
      if (c.headers) {
        write_wav(file(name), {});
      } else {
        write_text(file(name), "");
      }
    }
    insert("t1", true, c.ended ? std::optional<std::int64_t>(1000) : std::nullopt);
    upload("t1");
    EXPECT_EQ(standin_.count("POST", kUploadsRecordings), 0u);
    EXPECT_TRUE(encoder_->inputs().empty());
    EXPECT_TRUE(row("t1").empty());
    EXPECT_TRUE(!fs::exists(folder()) || names_in(folder()).empty());
  }
}

// Each track that holds audio is sent on its own: a microphone track lost to the cut-off, or one without a
// sample, does not hold back the system track, and an empty track sends nothing.
TEST_F(Uploads, EachTrackThatHoldsAudioIsSentOnItsOwn) {
  struct Case {
    const char* name;
    std::optional<double> microphone, system;  // seconds; none: no file
    bool ended;
    std::vector<std::pair<std::string, std::string>> sent;
  };
  const Case cases[] = {
      {"cut off, microphone missing", std::nullopt, 2.0, false, {{"system", "3000"}}},
      {"cut off, microphone empty", 0.0, 2.0, false, {{"system", "3000"}}},
      {"ended, system without a sample", 1.5, 0.0, true, {{"microphone", "9000"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.clear_log();
    fs::create_directories(folder());  // the last case's upload removed the emptied folder
    for (const auto& [name, seconds] : {std::pair{"t1-microphone.wav", c.microphone}, {"t1-system.wav", c.system}}) {
      if (!seconds) continue;
      write_wav(file(name), seconds_of(*seconds));
      if (!c.ended) cut(file(name));
    }
    if (!c.ended && c.microphone == 0.0) write_text(file("t1-microphone.wav"), "");  // nothing ever flushed
    insert("t1", true, c.ended ? std::optional<std::int64_t>(9000) : std::nullopt);
    upload("t1");
    EXPECT_EQ(sent(), c.sent);
    EXPECT_TRUE(row("t1").empty());
    EXPECT_TRUE(!fs::exists(folder()) || names_in(folder()).empty());
  }
}

TEST_F(Uploads, ACutOffTakeEncodedBeforeIsSentAsItIs) {
  struct Case {
    const char* name;
    std::vector<std::string> files;      // M4A files left
    std::vector<store::TakeTrack> sent;  // tracks marked sent before
    std::vector<std::string> kinds;      // what goes out now
  };
  const Case cases[] = {
      {"microphone M4A", {"t1-microphone.m4a", "t1-system.m4a", "t1-mixed.m4a"}, {}, {"microphone", "system", "mixed"}},
      // The microphone track went out before: the others are still sent, not dropped with the row.
      {"microphone sent", {"t1-system.m4a", "t1-mixed.m4a"}, {store::TakeTrack::microphone}, {"system", "mixed"}},
      {"nothing left", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.clear_log();
    fs::create_directories(folder());  // the case before took the emptied folder away
    for (const auto& name : c.files) write_text(file(name), name);
    insert("t1", true, std::nullopt, 7000);
    for (auto track : c.sent) store_->mark_track_uploaded("t1", track);
    upload("t1");
    std::vector<std::string> kinds;
    for (const auto& [kind, end] : sent()) {
      kinds.push_back(kind);
      EXPECT_EQ(end, "7000");  // no end in the row: its start
    }
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_TRUE(encoder_->inputs().empty());
    EXPECT_TRUE(row("t1").empty());
    EXPECT_TRUE(!fs::exists(folder()) || names_in(folder()).empty());
  }
}

TEST_F(Uploads, FailuresBeforeTheRequestBackOffAndKeepTheRow) {
  struct Case {
    const char* name;
    bool refuse_encoding;
    std::string log;
  };
  const Case cases[] = {
      {"encoding fails", true, "warn brunq_desktop_lib::uploads recording t1: couldn't encode: "},
      {"track file gone", false, "warn brunq_desktop_lib::uploads recording t1: microphone not uploaded yet: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brunq::test::LogCapture logs;
    if (c.refuse_encoding) {
      encoder_->fail_for("-microphone.wav");
      write_wav(file("t1-microphone.wav"), seconds_of(1));
    }
    // Without an encoding to do, the microphone track's file is simply missing.
    insert("t1", false, 2000);
    upload("t1");
    EXPECT_EQ(standin_.count("POST", kUploadsRecordings), 0u);
    auto r = row("t1");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][6], "1");
    EXPECT_EQ(r[0][7], later(30s));
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_TRUE(logs.lines()[0].starts_with(c.log)) << logs.lines()[0];
    store_->delete_recording_row("t1");
    encoder_->fail_for("");
    fs::remove(file("t1-microphone.wav"));
  }
}

TEST_F(Uploads, AScreenshotSettlesItsRow) {
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // none: the PNG is gone before the step
    std::size_t requests;
    bool marked;
    bool file_stays;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"sent", Reply::with_json(201, {{"data", nullptr}}), 1, true, false,
       {"info brunq_desktop_lib::uploads screenshot s1 uploaded"}},
      {"meeting gone", Reply::with_json(404, {{"message", "not found"}}), 1, true, true, {}},
      {"service down", Reply::with_json(500, {{"message", "storage down"}}), 1, false, true,
       {"warn brunq_desktop_lib::uploads screenshot s1 not uploaded yet: storage down"}},
      {"file gone", std::nullopt, 0, true, false, {}},
  };
  const fs::path png = dir_ / "screenshots" / "m-1" / "s1.png";
  fs::create_directories(png.parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.clear_log();
    brunq::test::LogCapture logs;
    if (c.reply) {
      standin_.route("POST", kScreenshots, *c.reply, Auth::access);
      write_text(png, "png bytes");
    }
    ASSERT_TRUE(store_->insert_screenshot_row("s1", "m-1", "user-1", 4200, png));
    auto due = store_->pending_screenshot_rows("user-1", std::nullopt);
    ASSERT_EQ(due.size(), 1u);
    run(upload_screenshot(due[0], client_, store_));

    auto requests = standin_.requests("POST", kScreenshots);
    ASSERT_EQ(requests.size(), c.requests);
    if (c.requests) {
      EXPECT_EQ(requests[0].parts.at(0).filename, "screenshot.png");
      EXPECT_EQ(requests[0].parts.at(0).data, "png bytes");
      EXPECT_EQ(requests[0].parts.at(1).data, "s1");
      EXPECT_EQ(requests[0].parts.at(2).data, "4200");
    }
    auto r = store::test::RawDb(dir_ / "brunq.sqlite")
                 .rows("SELECT uploaded_at IS NOT NULL, upload_attempts, next_upload_at, upload_error "
                       "FROM meeting_annotations WHERE id = 's1'");
    if (c.marked)
      EXPECT_EQ(r, (Rows{{"1", "0", "<null>", "<null>"}}));
    else
      EXPECT_EQ(r, (Rows{{"0", "1", later(30s), "storage down"}}));
    EXPECT_EQ(fs::exists(png), c.file_stays);
    EXPECT_EQ(logs.lines(), c.logs);
    store::test::RawDb(dir_ / "brunq.sqlite").exec("DELETE FROM meeting_annotations");
    fs::remove(png);
  }
}

}  // namespace
}  // namespace brunq::content

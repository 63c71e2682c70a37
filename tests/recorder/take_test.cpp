// Ending a take over real WAV files and a real library in a temporary folder.
#include "recorder/take.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "base/task_clock.h"
#include "native/recording_wav.h"
#include "store/store.h"
#include "support/log_capture.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace brunq::recorder {
namespace {

namespace asio = boost::asio;

constexpr const char* kTakeId = "0b7a9d2c-5e61-4f0a-9c3e-2d8f1a6b4c70";

// One column of the take's row, or none when there is no row.
std::optional<std::string> row_value(const std::filesystem::path& db, const std::string& column) {
  sqlite3* conn = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  const std::string sql = "SELECT coalesce(" + column + ", 'NULL') FROM meeting_recordings WHERE id = ?1";
  EXPECT_EQ(sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
  sqlite3_bind_text(st, 1, kTakeId, -1, SQLITE_STATIC);
  std::optional<std::string> out;
  if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(conn);
  return out;
}

class FinishTake : public testing::Test {
 protected:
  FinishTake() {
    auto opened = store::open_store(dir_ / "library.db");
    EXPECT_TRUE(opened);
    if (opened) store_ = *opened;
  }

  std::filesystem::path mic_file() const { return files_ / (std::string(kTakeId) + "-microphone.wav"); }
  std::filesystem::path sys_file() const { return files_ / (std::string(kTakeId) + "-system.wav"); }
  std::filesystem::path descriptor() const { return files_ / (std::string(kTakeId) + ".json"); }

  // A track over `path` holding `frames` samples of 0.25.
  static TrackWriter track(const std::filesystem::path& path, std::size_t frames) {
    auto t = create_track_writer(path);
    EXPECT_TRUE(t);
    const std::vector<float> samples(frames, 0.25f);
    EXPECT_TRUE(append_to_track(*t, samples, 48000));
    EXPECT_EQ(t->frames, frames);
    return std::move(*t);
  }

  // A running session with a take as a take's start leaves it: tracks in place, descriptor and row written.
  void start_take(std::size_t mic_frames, std::optional<std::size_t> sys_frames, std::uint64_t start_ms,
                  bool library = true, bool owner = true) {
    RecordingSession session;
    session.meeting_id = "m-7";
    if (owner) session.owner_user_id = "u-1";
    if (library) session.store = store_;
    session.take = AudioTake{kTakeId, mic_file(), sys_frames ? std::optional(sys_file()) : std::nullopt, start_ms};
    {
      auto guard = recorder_.take_tracks->lock();
      ASSERT_TRUE(guard);
      (*guard)->microphone = track(mic_file(), mic_frames);
      if (sys_frames) (*guard)->system = track(sys_file(), *sys_frames);
    }
    std::ofstream(descriptor()) << R"({"id":"x","meeting_id":"m-7","start_ms":0})";
    store_->insert_recording_row(kTakeId, "m-7", "u-1", static_cast<std::int64_t>(start_ms), mic_file(),
                                 session.take->system_file);
    run([&]() -> asio::awaitable<void> {
      auto slot = co_await recorder_.session.lock();
      *slot = std::move(session);
    }());
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(rt_.context()), std::move(task), asio::use_future).get();
  }

  std::optional<FinishedTake> finish() { return run(finish_take(recorder_)); }

  bool session_has_take() {
    return run([&]() -> asio::awaitable<bool> {
      auto slot = co_await recorder_.session.lock();
      co_return *slot && (*slot)->take.has_value();
    }());
  }

  bool tracks_empty() {
    auto guard = recorder_.take_tracks->lock_ignoring_poison();
    return !guard->microphone && !guard->system;
  }

  // The samples of a whole, closed take file.
  static std::optional<std::size_t> samples_in(const std::filesystem::path& path) {
    auto samples = native::read_recording_samples(path);
    if (!samples) return std::nullopt;
    return samples->size();
  }

  // Appends `frames` samples of 0.25 to each running track, as the bridge does; false when a write failed.
  bool append_to_tracks(std::size_t frames) {
    auto guard = recorder_.take_tracks->lock();
    EXPECT_TRUE(guard);
    const std::vector<float> samples(frames, 0.25f);
    bool ok = true;
    for (auto* track : {&(*guard)->microphone, &(*guard)->system})
      if (*track) ok = append_to_track(**track, samples, 48000).has_value() && ok;
    return ok;
  }

  test::TempDir dir_;
  std::filesystem::path files_ = dir_.path();  // where the take's files lie
  std::shared_ptr<store::Store> store_;
  base::Runtime rt_{1, 1, "finish-take", std::make_shared<base::ManualClock>()};
  Recorder recorder_{rt_.clock()};
};

TEST_F(FinishTake, KeepsATakeOfExactlyHalfASecond) {
  start_take(24000, 23999, 1000);
  auto done = finish();
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (FinishedTake{"m-7", kTakeId, mic_file(), sys_file(), 1000, 1500, true}));
  EXPECT_EQ(samples_in(mic_file()), 24000u);
  EXPECT_EQ(samples_in(sys_file()), 23999u);
  EXPECT_TRUE(std::filesystem::exists(descriptor()));
  EXPECT_EQ(row_value(dir_ / "library.db", "ended"), "1");
  EXPECT_EQ(row_value(dir_ / "library.db", "end_ms"), "1500");
  EXPECT_EQ(row_value(dir_ / "library.db", "system_file"), sys_file().string());
  EXPECT_FALSE(session_has_take());
  EXPECT_TRUE(tracks_empty());
}

TEST_F(FinishTake, DropsEveryTraceOfAShorterTake) {
  start_take(23999, 100, 0);
  EXPECT_EQ(finish(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(mic_file()));
  EXPECT_FALSE(std::filesystem::exists(sys_file()));
  EXPECT_FALSE(std::filesystem::exists(descriptor()));
  EXPECT_EQ(row_value(dir_ / "library.db", "id"), std::nullopt);
  EXPECT_FALSE(session_has_take());
  EXPECT_TRUE(tracks_empty());
}

TEST_F(FinishTake, AMicrophoneOnlyTakeEndsAtItsLengthAndDropsTheSystemFile) {
  start_take(108000, std::nullopt, 500);
  auto done = finish();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->end_ms, 2750u);
  EXPECT_EQ(done->system_file, std::nullopt);
  EXPECT_TRUE(done->stored);
  EXPECT_EQ(row_value(dir_ / "library.db", "end_ms"), "2750");
  EXPECT_EQ(row_value(dir_ / "library.db", "system_file"), "NULL");
}

// A capture lost before the end and not back by then: its track's audio stops short of the take, and gets
// silence up to the end. A track whose audio reaches the end within a gap, or whose capture gives no capture
// times, is closed as it is.
TEST_F(FinishTake, ATrackWhoseCaptureWasLostBeforeTheEndIsFilledToIt) {
  struct Case {
    std::optional<std::chrono::milliseconds> last_audio_ago;  // none: no capture time known
    double added;                                             // seconds of silence at the end
  };
  for (const Case& c : {Case{std::chrono::milliseconds(3000), 3.0}, Case{std::chrono::milliseconds(100), 0.0},
                        Case{std::nullopt, 0.0}}) {
    SCOPED_TRACE(c.last_audio_ago ? c.last_audio_ago->count() : -1);
    start_take(96000, 96000, 0);
    const auto now = std::chrono::steady_clock::now();
    {
      auto guard = recorder_.take_tracks->lock();
      ASSERT_TRUE(guard);
      (*guard)->system->captured_until = now;
      if (c.last_audio_ago) (*guard)->microphone->captured_until = now - *c.last_audio_ago;
    }
    auto done = finish();
    ASSERT_TRUE(done);
    auto samples = native::read_recording_samples(mic_file());
    ASSERT_TRUE(samples);
    // The finish reads the clock a moment after this test did.
    EXPECT_GE(static_cast<double>(samples->size()) / 48000, 2.0 + c.added);
    EXPECT_LE(static_cast<double>(samples->size()) / 48000, 2.0 + c.added + (c.added > 0 ? 1.0 : 0.0));
    for (std::size_t i = 96000; i < samples->size(); ++i) ASSERT_EQ((*samples)[i], 0) << i;
    EXPECT_EQ(native::read_recording_samples(sys_file()).value_or(std::vector<std::int16_t>{}).size(), 96000u);
    std::filesystem::remove(mic_file());
    std::filesystem::remove(sys_file());
    store_->delete_recording_row(kTakeId);
  }
}

TEST_F(FinishTake, WithoutALibraryFilesAreKeptOrDroppedAndNoRowIsTouched) {
  start_take(48000, 48000, 0, /*library=*/false);
  auto kept = finish();
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->stored);
  EXPECT_EQ(kept->end_ms, 1000u);
  EXPECT_EQ(row_value(dir_ / "library.db", "ended"), "0");

  start_take(10, 10, 0, /*library=*/false);
  EXPECT_EQ(finish(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(mic_file()));
  EXPECT_FALSE(std::filesystem::exists(descriptor()));
  EXPECT_EQ(row_value(dir_ / "library.db", "ended"), "0");  // the row stays without a library
}

TEST_F(FinishTake, WithoutAnOwnerAKeptTakeLeavesItsRow) {
  start_take(48000, std::nullopt, 0, /*library=*/true, /*owner=*/false);
  auto kept = finish();
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->stored);
  EXPECT_EQ(row_value(dir_ / "library.db", "ended"), "0");
  EXPECT_EQ(row_value(dir_ / "library.db", "end_ms"), "NULL");
}

TEST_F(FinishTake, ATakeWhoseRowIsMissingIsKeptButNotStored) {
  start_take(48000, std::nullopt, 0);
  store_->delete_recording_row(kTakeId);
  auto kept = finish();
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->stored);  // nothing in the library would ever send it
  EXPECT_FALSE(kept->row_unended);
  EXPECT_FALSE(recorder_.unended_takes->contains(kTakeId));
  EXPECT_EQ(row_value(dir_ / "library.db", "id"), std::nullopt);
}

// A row the library holds but refuses to mark ended (here another connection holds its write lock, as a full
// disk refuses it): the take is kept on its whole files, its row left unended and named among the recorder's
// unended takes, for the background uploads to end and send once the library takes changes again.
TEST_F(FinishTake, ATakeWhoseRowTheLibraryRefusesToEndIsLeftToTheUploads) {
  start_take(48000, std::nullopt, 1000);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "library.db").c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto kept = finish();
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->stored);
  EXPECT_TRUE(kept->row_unended);
  EXPECT_EQ(kept->end_ms, 2000u);
  EXPECT_EQ(samples_in(mic_file()), 48000u);
  EXPECT_TRUE(recorder_.unended_takes->contains(kTakeId));
  EXPECT_EQ(row_value(dir_ / "library.db", "ended"), "0");
}

TEST_F(FinishTake, NothingHappensWithoutATakeOrASession) {
  EXPECT_EQ(finish(), std::nullopt);
  start_take(48000, std::nullopt, 0);
  run([&]() -> asio::awaitable<void> {
    auto slot = co_await recorder_.session.lock();
    (*slot)->take.reset();
  }());
  EXPECT_EQ(finish(), std::nullopt);
  EXPECT_FALSE(tracks_empty());  // not this call's to touch
  EXPECT_EQ(row_value(dir_ / "library.db", "ended"), "0");
}

TEST_F(FinishTake, ABrokenTrackLockForgetsTheTakeButCompletesItsFiles) {
  start_take(48000, 24000, 0);
  recorder_.take_tracks->poison();
  EXPECT_EQ(finish(), std::nullopt);
  EXPECT_FALSE(session_has_take());
  // The writers were taken out and completed: whole files whose headers count their samples.
  EXPECT_TRUE(tracks_empty());
  EXPECT_EQ(samples_in(mic_file()), 48000u);
  EXPECT_EQ(samples_in(sys_file()), 24000u);
  EXPECT_TRUE(recorder_.take_tracks->is_poisoned());
  // Left for the take recovery: the row unended, the descriptor in place.
  EXPECT_EQ(row_value(dir_ / "library.db", "ended"), "0");
  EXPECT_TRUE(std::filesystem::exists(descriptor()));
}

// Samples in a take file beyond its header, whatever its header says.
std::size_t samples_on_disk(const std::filesystem::path& wav) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(wav, ec);
  return ec || size < native::kTakeHeaderBytes ? 0 : (size - native::kTakeHeaderBytes) / 2;
}

// The disk fills during the take: its end cannot be written, yet every sample that reached the disk is kept,
// the header made to say so, and the row ended with that length. Nothing on disk at all: the take is dropped.
TEST_F(FinishTake, ADiskThatFillsDuringTheTakeKeepsWhatReachedIt) {
  struct Case {
    const char* name;
    std::size_t before_fill;  // frames appended while there was room
    bool kept;
  };
  const Case cases[] = {{"a second before the disk filled", 48000, true},
                        {"nothing flushed before it filled", 1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::SmallDisk disk(1 << 20);
    ASSERT_EQ(disk.error(), "");
    files_ = disk.path();
    start_take(c.before_fill, c.before_fill, 2000);
    const std::size_t flushed = samples_on_disk(mic_file());
    ASSERT_TRUE(disk.fill());
    EXPECT_FALSE(append_to_tracks(48000));  // the full disk refuses the next buffer

    auto done = finish();
    EXPECT_EQ(done.has_value(), c.kept);
    if (c.kept) {
      // The control: what reached the disk before it filled, less than the whole second by the buffer.
      EXPECT_GT(flushed, kShortestTakeFrames);
      EXPECT_LT(flushed, c.before_fill);
      EXPECT_EQ(samples_in(mic_file()), flushed);
      EXPECT_EQ(samples_in(sys_file()), flushed);
      EXPECT_EQ(done->end_ms, 2000 + flushed / 48);
      EXPECT_TRUE(done->stored);
      EXPECT_EQ(row_value(dir_ / "library.db", "ended"), "1");
      EXPECT_EQ(row_value(dir_ / "library.db", "end_ms"), std::to_string(2000 + flushed / 48));
    } else {
      EXPECT_FALSE(std::filesystem::exists(mic_file()));
      EXPECT_FALSE(std::filesystem::exists(sys_file()));
      EXPECT_EQ(row_value(dir_ / "library.db", "id"), std::nullopt);
    }
    EXPECT_FALSE(session_has_take());
    store_->delete_recording_row(kTakeId);
    files_ = dir_.path();
  }
}

// The disk fills before one track's first write (all its audio still in its writer), beside the other track's
// audio that reached the disk: that track is kept as silence of the take's length, the other's. Its file is
// lengthened without room; its header has to wait for room, and so does the row's end: left to the uploads.
TEST_F(FinishTake, ATrackTheDiskRefusedFromItsFirstWriteIsKeptAsSilenceOfTheTakesLength) {
  struct Case {
    const char* name;
    std::size_t microphone, system;  // frames appended while there was room
  };
  const Case cases[] = {{"the system track's first write refused", 48000, 1000},
                        {"the microphone track's first write refused", 1000, 48000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::SmallDisk disk(1 << 20);
    BRUNQ_REQUIRE_SMALL_DISK(disk);
    files_ = disk.path();
    start_take(c.microphone, c.system, 2000);
    const bool system_lost = c.system < c.microphone;
    const auto lost = system_lost ? sys_file() : mic_file();
    const auto kept = system_lost ? mic_file() : sys_file();
    ASSERT_EQ(std::filesystem::file_size(lost), 0u);
    const std::size_t flushed = samples_on_disk(kept);
    ASSERT_GT(flushed, kShortestTakeFrames);
    ASSERT_TRUE(disk.fill());
    EXPECT_FALSE(append_to_tracks(48000));

    test::LogCapture log;
    auto done = finish();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->system_file, sys_file());
    EXPECT_EQ(done->end_ms, 2000 + flushed / 48);
    EXPECT_FALSE(done->stored);
    EXPECT_TRUE(done->row_unended);
    EXPECT_TRUE(recorder_.unended_takes->contains(kTakeId));
    EXPECT_EQ(row_value(dir_ / "library.db", "ended"), "0");
    EXPECT_EQ(std::filesystem::file_size(lost), native::kTakeHeaderBytes + 2 * flushed);
    const std::string said = fmt::format("recording: the {} track's audio reached the disk for 0.00 s of the take's "
                                         "{:.2f} s; the rest is kept as silence",
                                         system_lost ? "system" : "microphone", flushed / 48000.0);
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(said); }), 1)
        << ::testing::PrintToString(lines);

    disk.make_room();
    ASSERT_TRUE(native::repair_recording_wav(lost));
    auto silence = native::read_recording_samples(lost);
    ASSERT_TRUE(silence);
    EXPECT_EQ(silence->size(), flushed);
    EXPECT_EQ(static_cast<std::size_t>(std::count(silence->begin(), silence->end(), 0)), flushed);
    EXPECT_EQ(samples_in(kept), flushed);
    store_->delete_recording_row(kTakeId);
    files_ = dir_.path();
  }
}

// A disk that filled during the take and has room again by its end, before the bridge tried again: the tracks
// get silence from the last audio written up to the end, so that they last the take's time. With the disk still
// full they keep what reached it, with no further warning.
TEST_F(FinishTake, ATrackWhoseDiskFilledIsFilledToTheEndWhenThereIsRoomAgain) {
  for (const bool room : {true, false}) {
    SCOPED_TRACE(room ? "room again" : "still full");
    test::SmallDisk disk(1 << 20);
    BRUNQ_REQUIRE_SMALL_DISK(disk);
    files_ = disk.path();
    start_take(96000, 96000, 0);
    const auto now = std::chrono::steady_clock::now();
    {
      auto guard = recorder_.take_tracks->lock();
      ASSERT_TRUE(guard);
      (*guard)->microphone->captured_until = now - std::chrono::seconds(3);
      (*guard)->system->captured_until = now - std::chrono::seconds(3);
    }
    ASSERT_TRUE(disk.fill());
    EXPECT_FALSE(append_to_tracks(48000));
    EXPECT_TRUE(recorder_.take_tracks->lock().value()->microphone->failing);
    if (room) disk.make_room();
    test::LogCapture log;
    ASSERT_TRUE(finish());
    for (const auto& file : {mic_file(), sys_file()}) {
      auto samples = native::read_recording_samples(file);
      ASSERT_TRUE(samples);
      const double seconds = static_cast<double>(samples->size()) / 48000;
      if (room) {
        // 2 s of audio, what the writer took of the failed second, and 3 s from the last audio written to the end.
        EXPECT_GE(seconds, 5.0);
        EXPECT_LE(seconds, 5.0 + static_cast<double>(native::kTakeWriteBufferBytes) / 2 / 48000 + 1.0);
        for (std::size_t i = 0; i < 96000; ++i) ASSERT_EQ((*samples)[i], 8191) << i;
        for (std::size_t i = 96000 + native::kTakeWriteBufferBytes / 2; i < samples->size(); ++i)
          ASSERT_EQ((*samples)[i], 0) << i;
      } else {
        EXPECT_LT(seconds, 2.0 + static_cast<double>(native::kTakeWriteBufferBytes) / 2 / 48000);
      }
    }
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("No space left"), std::string::npos) << line;
    store_->delete_recording_row(kTakeId);
    files_ = dir_.path();
  }
}

TEST_F(FinishTake, ASystemTrackWithoutASampleIsNotKept) {
  start_take(48000, 0, 0);
  auto done = finish();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->system_file, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(sys_file()));
  EXPECT_EQ(samples_in(mic_file()), 48000u);
  EXPECT_EQ(row_value(dir_ / "library.db", "system_file"), "NULL");
}

// A start on a full disk is refused with a clear error and leaves no take; once there is room it starts.
TEST_F(FinishTake, AStartWithNoSpaceRefusesTheTake) {
  test::SmallDisk disk(1 << 20);
  ASSERT_EQ(disk.error(), "");
  run([&]() -> asio::awaitable<void> {
    auto slot = co_await recorder_.session.lock();
    RecordingSession session;
    session.meeting_id = "m-7";
    session.channels = {ChannelKind::Microphone, ChannelKind::System};
    *slot = std::move(session);
  }());
  ASSERT_TRUE(disk.fill());
  auto refused = run(open_take(recorder_, disk.path()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RecordingErrorKind::file);
  EXPECT_EQ(refused.error().message, "no space left on the disk for the audio take");
  EXPECT_FALSE(session_has_take());
  EXPECT_TRUE(tracks_empty());

  disk.make_room();
  EXPECT_TRUE(run(open_take(recorder_, disk.path())));
  EXPECT_TRUE(session_has_take());
  EXPECT_FALSE(tracks_empty());
}

TEST(TakeRecord, MembersInNameOrder) {
  EXPECT_EQ(take_record_text("t", "m\"x", 5, std::nullopt), R"({"id":"t","meeting_id":"m\"x","start_ms":5})");
  EXPECT_EQ(take_record_text("t", "m", 5, 900), R"({"end_ms":900,"id":"t","meeting_id":"m","start_ms":5})");
}

}  // namespace
}  // namespace brunq::recorder

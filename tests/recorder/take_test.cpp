// Ending a take over real WAV files and a real library in a temporary folder.
#include "recorder/take.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "base/task_clock.h"
#include "store/store.h"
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

  std::filesystem::path mic_file() const { return dir_ / (std::string(kTakeId) + "-microphone.wav"); }
  std::filesystem::path sys_file() const { return dir_ / (std::string(kTakeId) + "-system.wav"); }
  std::filesystem::path descriptor() const { return dir_ / (std::string(kTakeId) + ".json"); }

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

  test::TempDir dir_;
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
  EXPECT_EQ(row_value(dir_ / "library.db", "id"), std::nullopt);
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

TEST(TakeRecord, MembersInNameOrder) {
  EXPECT_EQ(take_record_text("t", "m\"x", 5, std::nullopt), R"({"id":"t","meeting_id":"m\"x","start_ms":5})");
  EXPECT_EQ(take_record_text("t", "m", 5, 900), R"({"end_ms":900,"id":"t","meeting_id":"m","start_ms":5})");
}

}  // namespace
}  // namespace brunq::recorder

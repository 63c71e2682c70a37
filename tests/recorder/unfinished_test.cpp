// The unfinished-recording marker and the heartbeat, over real files, a library file and a manual clock.
#include "recorder/unfinished.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "recorder/kept_lines.h"
#include "recorder/take.h"
#include "store/store.h"
#include "support/bounded_wait.h"
#include "support/temp_dir.h"

namespace brunq::recorder {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RecordingMarker, BytesWithAndWithoutTheOwner) {
  const std::string at = "2026-03-04T05:06:07.089Z";
  EXPECT_EQ(recording_marker_bytes("m-1", std::nullopt, at),
            R"({"last_seen":"2026-03-04T05:06:07.089Z","meeting_id":"m-1"})");
  EXPECT_EQ(recording_marker_bytes("m-1", "u-1", at),
            R"({"last_seen":"2026-03-04T05:06:07.089Z","meeting_id":"m-1","owner_user_id":"u-1"})");
}

TEST(RecordingMarker, WrittenWholeIntoNewFoldersReplacedAndCleared) {
  test::TempDir dir;
  const auto path = dir / "a" / "b" / "recording.json";
  write_recording_marker(path, "m-1", std::nullopt);
  auto first = read_text(path);
  ASSERT_TRUE(first);
  auto parsed = nlohmann::json::parse(*first);
  EXPECT_EQ(parsed["meeting_id"], "m-1");
  EXPECT_FALSE(parsed.contains("owner_user_id"));
  write_recording_marker(path, "m-2", "u-1");
  EXPECT_EQ(nlohmann::json::parse(read_text(path).value())["meeting_id"], "m-2");
  // The write goes through a file of its own that replaces the marker: nothing else is left in the folder.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path.parent_path())) ++files;
  EXPECT_EQ(files, 1u);
  clear_recording_marker(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  clear_recording_marker(path);  // a missing marker is no failure
}

TEST(RecordingMarker, ClearedForItsOwnMeetingOnly) {
  test::TempDir dir;
  const auto path = dir / "recording.json";
  struct Case {
    const char* content;  // none: the marker as written for "m-1"
    bool removed;
  };
  const Case cases[] = {
      {nullptr, true},
      {R"({"last_seen":"2026-01-01T00:00:00.000Z","meeting_id":"m-2"})", false},
      {R"({"meeting_id":"m-10"})", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "m-1");
    if (c.content) {
      std::ofstream(path, std::ios::binary) << c.content;
    } else {
      write_recording_marker(path, "m-1", "u-1");
    }
    clear_recording_marker_of(path, "m-1");
    EXPECT_EQ(std::filesystem::exists(path), !c.removed);
    clear_recording_marker(path);
  }
  clear_recording_marker_of(path, "m-1");  // a missing marker is no failure

  // The lines kept beside the marker go with the meeting's marker, or without one, and only when they are its.
  const store::StoredSegment line{"a", 0, 500, "hello", "microphone", "en", std::nullopt, std::nullopt};
  for (const std::string meeting : {"m-1", "m-2"}) {
    SCOPED_TRACE("lines of " + meeting);
    KeptLines(kept_lines_path(path), meeting).change("a", line);
    ASSERT_EQ(read_kept_lines(kept_lines_path(path), meeting).value_or(std::vector<store::StoredSegment>{}),
              std::vector<store::StoredSegment>{line});
    clear_recording_marker_of(path, "m-1");
    EXPECT_EQ(std::filesystem::exists(kept_lines_path(path)), meeting == "m-2");
    clear_recording_marker(path);
    EXPECT_FALSE(std::filesystem::exists(kept_lines_path(path)));
  }
}

class Heartbeat : public testing::Test {
 protected:
  // Puts a running session for `meeting_id` into the slot, or empties it.
  void running(std::optional<std::string> meeting_id, std::shared_ptr<store::Store> library = nullptr,
               std::optional<AudioTake> take = std::nullopt) {
    auto fill = [this, meeting_id, library, take]() -> asio::awaitable<void> {
      auto slot = co_await recorder_.session.lock();
      if (!meeting_id) {
        slot->reset();
        co_return;
      }
      RecordingSession session;
      session.meeting_id = *meeting_id;
      session.owner_user_id = "u-1";
      session.store = library;
      session.take = take;
      *slot = std::move(session);
    };
    test::bounded_get(asio::co_spawn(runtime_.executor(), fill(), asio::use_future));
  }

  // Whether the running session still holds a library.
  bool holds_library() {
    auto look = [this]() -> asio::awaitable<bool> {
      auto slot = co_await recorder_.session.lock();
      co_return *slot && (*slot)->store != nullptr;
    };
    return test::bounded_get(asio::co_spawn(runtime_.executor(), look(), asio::use_future));
  }

  // Waits until the heartbeat sleeps, then moves the clock one period on.
  void beat() {
    bool asleep = false;
    for (auto until = std::chrono::steady_clock::now() + 20s; !asleep && std::chrono::steady_clock::now() < until;) {
      asleep = !clock_->sleepers().empty();
      if (!asleep) std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(asleep);
    clock_->advance(kHeartbeatPeriod);
  }

  // Waits (bounded) until `done` holds.
  template <typename F>
  bool eventually(F done) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return done();
  }

  test::TempDir dir_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  base::Runtime runtime_{2, 1, "heartbeat", clock_};
  Recorder recorder_{runtime_.clock()};
};

TEST_F(Heartbeat, WithoutALibraryRewritesTheMarkerUntilItsRecordingStops) {
  const auto marker = dir_ / "recording.json";
  running("m-1");
  HeartbeatTarget target{"m-1", "u-1", nullptr, marker};
  auto heartbeat = asio::co_spawn(runtime_.executor(), run_heartbeat(recorder_, std::move(target)), asio::use_future);
  beat();
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
  EXPECT_EQ(nlohmann::json::parse(read_text(marker).value())["owner_user_id"], "u-1");

  // Another recording runs now: the next beat ends the heartbeat without a write.
  running("m-2");
  std::filesystem::remove(marker);
  beat();
  test::bounded_get(heartbeat);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(Heartbeat, WithALibraryMovesTheRowAndWritesNoMarker) {
  auto opened = store::open_store(dir_ / "brunq.sqlite");
  ASSERT_TRUE(opened) << opened.error().text();
  auto library = *opened;
  library->upsert_meeting("m-1", "u-1", std::nullopt, "2020-01-01T00:00:00.000Z", "2020-01-01T00:00:00.000Z", false);
  const auto marker = dir_ / "recording.json";
  auto last_seen = [&] {
    auto rows = library->unfinished_meeting_rows("u-1", std::nullopt, std::nullopt);
    return rows.empty() ? std::string() : rows[0].last_seen_at;
  };
  running("m-1");
  HeartbeatTarget target{"m-1", "u-1", library, marker};
  auto heartbeat = asio::co_spawn(runtime_.executor(), run_heartbeat(recorder_, std::move(target)), asio::use_future);
  beat();
  EXPECT_TRUE(eventually([&] { return last_seen() > "2020-01-01T00:00:00.000Z"; }));
  running(std::nullopt);
  beat();
  test::bounded_get(heartbeat);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A library whose connection lock is broken: the beats pass without a row update and without a marker, and the
// heartbeat still ends with its recording.
TEST_F(Heartbeat, ABrokenLibraryLockSkipsTheBeats) {
  auto opened = store::open_store(dir_ / "brunq.sqlite");
  ASSERT_TRUE(opened) << opened.error().text();
  auto library = *opened;
  library->upsert_meeting("m-1", "u-1", std::nullopt, "2020-01-01T00:00:00.000Z", "2020-01-01T00:00:00.000Z", false);
  // The row is read through a connection of its own, whose lock is whole.
  auto reader = store::open_store(dir_ / "brunq.sqlite");
  ASSERT_TRUE(reader) << reader.error().text();
  auto last_seen = [&] {
    return (*reader)->unfinished_meeting_rows("u-1", std::nullopt, std::nullopt).at(0).last_seen_at;
  };
  library->poison_for_tests();
  const auto marker = dir_ / "recording.json";
  running("m-1");
  HeartbeatTarget target{"m-1", "u-1", library, marker};
  auto heartbeat = asio::co_spawn(runtime_.executor(), run_heartbeat(recorder_, std::move(target)), asio::use_future);
  for (int i = 0; i < 2; ++i) {
    beat();
    // Asleep again: the beat is over.
    EXPECT_TRUE(eventually([&] { return !clock_->sleepers().empty(); }));
  }
  EXPECT_EQ(last_seen(), "2020-01-01T00:00:00.000Z");
  EXPECT_FALSE(std::filesystem::exists(marker));
  running(std::nullopt);
  beat();
  test::bounded_get(heartbeat);
}

// The start writes the marker only for a session without a library; the heartbeat is spawned either way.
TEST_F(Heartbeat, TheStartWritesTheMarkerOnlyWithoutALibrary) {
  auto opened = store::open_store(dir_ / "brunq.sqlite");
  ASSERT_TRUE(opened) << opened.error().text();
  const auto with_library = dir_ / "with" / "recording.json";
  const auto without = dir_ / "without" / "recording.json";
  begin_unfinished_record(recorder_, runtime_, HeartbeatTarget{"m-1", std::nullopt, *opened, with_library});
  begin_unfinished_record(recorder_, runtime_, HeartbeatTarget{"m-2", std::nullopt, nullptr, without});
  EXPECT_FALSE(std::filesystem::exists(with_library));
  EXPECT_EQ(nlohmann::json::parse(read_text(without).value())["meeting_id"], "m-2");
  EXPECT_TRUE(eventually([&] { return clock_->sleepers().size() == 2; }));
}

// A library file removed or replaced under the recording: the beat that finds it lets go of the library once (the
// session's library dropped, the marker written, the running take's record beside its files), and the next beat
// rewrites the marker. A library left in place is kept.
TEST_F(Heartbeat, ALibraryFileRemovedOrReplacedIsLetGoOfOnce) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
    bool gone;
  };
  const std::vector<Case> cases = {
      {"kept", [](const std::filesystem::path&) {}, false},
      {"removed", [](const std::filesystem::path& file) { std::filesystem::remove(file); }, true},
      {"replaced",
       [](const std::filesystem::path& file) {
         const auto other = file.parent_path() / "other.sqlite";
         ASSERT_TRUE(store::open_store(other));
         std::filesystem::rename(other, file);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir_ / c.name;
    std::filesystem::create_directories(folder);
    auto opened = store::open_store(folder / "brunq.sqlite");
    ASSERT_TRUE(opened) << opened.error().text();
    (*opened)->upsert_meeting("m-1", "u-1", std::nullopt, "2020-01-01T00:00:00.000Z", "2020-01-01T00:00:00.000Z",
                              false);
    const AudioTake take{"t-1", folder / "t-1-microphone.wav", std::nullopt, 1500};
    const auto marker = folder / "recording.json";
    running("m-1", *opened, take);
    auto told = std::make_shared<std::atomic<int>>(0);
    HeartbeatTarget target{"m-1", "u-1", *opened, marker};
    target.library_gone = [told] { ++*told; };
    c.change(folder / "brunq.sqlite");
    auto heartbeat =
        asio::co_spawn(runtime_.executor(), run_heartbeat(recorder_, std::move(target)), asio::use_future);
    beat();
    std::string first;
    if (c.gone) {
      ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
      first = read_text(marker).value_or("");
    }
    beat();
    ASSERT_TRUE(eventually([&] { return !clock_->sleepers().empty(); }));
    if (c.gone) {
      EXPECT_TRUE(eventually([&] { return read_text(marker).value_or("") != first; }));
      EXPECT_EQ(nlohmann::json::parse(read_text(marker).value())["owner_user_id"], "u-1");
      EXPECT_EQ(read_text(take_record_path(take.microphone_file, take.id)),
                take_record_text("t-1", "m-1", 1500, std::nullopt));
    } else {
      EXPECT_FALSE(std::filesystem::exists(marker));
      EXPECT_FALSE(std::filesystem::exists(take_record_path(take.microphone_file, take.id)));
    }
    EXPECT_EQ(holds_library(), !c.gone);
    EXPECT_EQ(told->load(), c.gone ? 1 : 0);
    running(std::nullopt);
    beat();
    test::bounded_get(heartbeat);
  }
}

}  // namespace
}  // namespace brunq::recorder

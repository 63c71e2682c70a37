// Writing meeting rows, takes, screenshots and notebooks, and the upload back-off.
#include <gtest/gtest.h>

#include "store/store.h"
#include "support/temp_dir.h"
#include "support/log_capture.h"
#include "sqlite_helpers.h"

namespace brunq::store {
namespace {

using namespace std::chrono_literals;
using brunq::test::LogCapture;
using test::RawDb;

// Writes through the Store and reads the tables back through a second, raw connection, so a check
// sees only what was really committed. The fixture freezes the store's clock at this instant,
// which makes each timestamp the store writes predictable to the millisecond. The back-off tests
// follow failure counts and next-try times, and the row tests cover replacing, clearing and
// deleting. Others cover writes that cannot land: a missing row, a refusing trigger, a dropped
// table and a poisoned store.
const base::SystemTime kNow = *base::parse_rfc3339("2026-01-31T09:05:07.250Z");

struct Library {
  Library() {
    auto s = open_store(dir / "brunq.sqlite");
    EXPECT_TRUE(s);
    store = *s;
    // Captures this and reads now on each call, so a test can move time by assigning lib.now. The
    // fixture must therefore stay where it was built while the store uses the clock.
    store->set_clock_for_tests([this] { return now; });
  }
  brunq::test::TempDir dir;
  std::shared_ptr<Store> store;
  base::SystemTime now = kNow;
  RawDb raw() { return RawDb(dir / "brunq.sqlite"); }
};

TEST(StoreBackoff, DelayDoublesFromThirtySecondsUpToOneHour) {
  // A negative count is treated like zero and gets the shortest delay.
  EXPECT_EQ(upload_backoff(-3), 30s);
  // 30 s doubled n times: n = 6 gives 30 * 64 = 1920, and n = 7 would give 3840, which is capped
  // at 3600.
  std::vector<std::int64_t> want = {30, 60, 120, 240, 480, 960, 1920, 3600, 3600, 3600};
  for (std::int64_t n = 0; n < 10; ++n) EXPECT_EQ(upload_backoff(n).count(), want[n]) << n;
}

TEST(StoreBackoff, EachFailureCountsAndPushesTheNextTryBack) {
  Library lib;
  lib.store->insert_recording_row("r1", "m1", "u1", 0, "/rec/mic.wav", std::nullopt);
  std::vector<std::int64_t> want = {30, 60, 120, 240, 480, 960, 1920, 3600, 3600, 3600};
  // The delay follows from the failures counted before this one, so the first failure waits 30 s
  // and the second 60 s. The clock stands still, so each next_upload_at is kNow plus that single
  // delay, not a running sum.
  for (size_t i = 0; i < want.size(); ++i) {
    lib.store->record_upload_failure(UploadKind::recording, "r1", "boom");
    auto row = lib.raw().rows("SELECT upload_attempts, next_upload_at, upload_error FROM meeting_recordings");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0], std::to_string(i + 1));
    EXPECT_EQ(row[0][1], base::format_rfc3339(kNow + std::chrono::seconds(want[i]))) << "failure " << i + 1;
    EXPECT_EQ(row[0][2], "boom");
  }
}

TEST(StoreBackoff, KindsNegativeCountsMissingRowsAndLongErrors) {
  Library lib;
  lib.store->insert_screenshot_row("a1", "m1", "u1", 100, "/shots/a1.png");
  lib.store->upsert_notes("m1", "u1", "text", 0);
  auto raw = lib.raw();
  // Puts in a count the store would not reach by counting up from zero. The failure below still
  // adds one, giving -3, and the delay is the 30 s of a first failure.
  raw.exec("UPDATE meeting_annotations SET upload_attempts = -4;");

  // One character over the limit of 300, so the stored text loses its last letter.
  std::string long_error(301, 'e');
  // 300 characters but 600 bytes. It is stored whole, which shows that the limit counts characters
  // rather than bytes.
  std::string wide_error;
  for (int i = 0; i < 300; ++i) wide_error += "\xc3\xa9";  // é, two bytes each
  LogCapture logs;
  lib.store->record_upload_failure(UploadKind::screenshot, "a1", long_error);
  lib.store->record_upload_failure(UploadKind::note, "m1", wide_error);
  // A failure for a row that does not exist changes nothing and is not worth a warning, as the
  // empty log below confirms.
  lib.store->record_upload_failure(UploadKind::note, "no-such-meeting", "x");

  EXPECT_EQ(raw.rows("SELECT upload_attempts, next_upload_at, upload_error FROM meeting_annotations")[0],
            (std::vector<std::string>{"-3", base::format_rfc3339(kNow + 30s), std::string(300, 'e')}));
  EXPECT_EQ(raw.rows("SELECT upload_attempts, upload_error FROM meeting_notes")[0],
            (std::vector<std::string>{"1", wide_error}));
  EXPECT_TRUE(logs.lines().empty());

  // Success clears the back-off of a notebook, whatever came before.
  for (int i = 0; i < 5; ++i) lib.store->record_upload_failure(UploadKind::note, "m1", "again");
  // Besides clearing the back-off, this records the text that was synced and takes over revision
  // 7, so the notebook moves on from the revision 0 it was created with.
  lib.store->mark_notes_synced("m1", "text", 7);
  EXPECT_EQ(raw.rows("SELECT synced_text, revision, upload_attempts, next_upload_at, upload_error FROM meeting_notes")[0],
            (std::vector<std::string>{"text", "7", "0", "<null>", "<null>"}));
  // A screenshot's success clears its error only.
  lib.store->mark_screenshot_uploaded("a1");
  EXPECT_EQ(raw.rows("SELECT uploaded_at, upload_error, upload_attempts FROM meeting_annotations")[0],
            (std::vector<std::string>{base::format_rfc3339(kNow), "<null>", "-3"}));
}

TEST(StoreRows, MeetingUpsertKeepsTheTranscript) {
  Library lib;
  lib.store->upsert_meeting("m1", "u1", "org1", "2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z", false);
  lib.store->upsert_segment("m1", {"s1", 0, 900, "first", "microphone", "en", std::nullopt, std::nullopt});
  lib.store->upsert_segment("m1", {"s2", 900, 1800, "second", "room", std::nullopt, "Ada", "v1"});
  // Ending and completing the meeting fills the columns that the second upsert has to empty again.
  lib.store->end_meeting("m1", "2026-01-01T01:00:00.000Z");
  lib.store->mark_meeting_completed("m1");

  // The same id again rewrites the row as a newly started meeting: the workspace, ended_at and
  // completed_at go back to NULL, while both transcript lines stay attached.
  lib.store->upsert_meeting("m1", "u1", std::nullopt, "2026-01-02T00:00:00.000Z", "2026-01-02T00:00:05.000Z", true);

  auto raw = lib.raw();
  EXPECT_EQ(raw.integer("SELECT count(*) FROM transcript_segments WHERE meeting_id = 'm1'"), 2);
  EXPECT_EQ(raw.rows("SELECT organization_id, started_at, last_seen_at, ended_at, notes_allowed, completed_at "
                     "FROM meetings")[0],
            (std::vector<std::string>{"<null>", "2026-01-02T00:00:00.000Z", "2026-01-02T00:00:05.000Z", "<null>", "1",
                                      "<null>"}));
  // The time comes from the store's clock, not from the caller.
  lib.store->touch_meeting("m1");
  EXPECT_EQ(raw.text("SELECT last_seen_at FROM meetings"), base::format_rfc3339(kNow));
}

TEST(StoreRows, TranscriptLinesAreWrittenRenamedAndReadBackInOrder) {
  Library lib;
  lib.store->upsert_meeting("m1", "u1", std::nullopt, "t", "t", false);
  // "b" and "a" both start at 500 and are written in the opposite order to the one expected, so
  // the result cannot rest on insertion order. "c" is written third but starts at 100 and must
  // come first.
  lib.store->upsert_segment("m1", {"b", 500, 900, "two", "system", std::nullopt, std::nullopt, std::nullopt});
  lib.store->upsert_segment("m1", {"a", 500, 800, "one", "room", "de", std::nullopt, "spk-1"});
  lib.store->upsert_segment("m1", {"c", 100, 200, "zero", "Room", std::nullopt, std::nullopt, "spk-1"});
  lib.store->upsert_segment("m1", {"d", 1000, 1100, "gone", "microphone", std::nullopt, std::nullopt, std::nullopt});
  lib.store->delete_segment("d");
  // Names each line of the meeting with this voice: "a" and "c" become Grace although their
  // channels are spelled differently, and "b", which has no voice, is untouched.
  lib.store->set_voice_speaker("m1", "spk-1", "Grace");
  lib.store->set_segment_speaker("b", "Linus");
  // An empty optional removes the name given just before, so "b" reads back without a speaker.
  lib.store->set_segment_speaker("b", std::nullopt);

  auto rows = lib.store->meeting_segments("m1");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], (StoredSegment{"c", 100, 200, "zero", "Room", std::nullopt, "Grace", "spk-1"}));
  EXPECT_EQ((*rows)[1], (StoredSegment{"a", 500, 800, "one", "room", "de", "Grace", "spk-1"}));
  EXPECT_EQ((*rows)[2], (StoredSegment{"b", 500, 900, "two", "system", std::nullopt, std::nullopt, std::nullopt}));

  // One unreadable row fails the whole read.
  lib.raw().exec("UPDATE transcript_segments SET text = X'05' WHERE id = 'a';");
  EXPECT_FALSE(lib.store->meeting_segments("m1"));
}

TEST(StoreRows, TakeRowsReplaceEndAndUpload) {
  Library lib;
  auto raw = lib.raw();
  lib.store->insert_recording_row("r1", "m1", "u1", 10, "/rec/mic.wav", std::filesystem::path("/rec/sys.wav"));
  // The true keeps the system track's file; with false, further down, system_file becomes NULL.
  lib.store->mark_recording_ended("r1", 900, true);
  lib.store->mark_track_uploaded("r1", TakeTrack::mixed);
  lib.store->record_upload_failure(UploadKind::recording, "r1", "x");
  EXPECT_EQ(raw.rows("SELECT ended, end_ms, system_file, mixed_uploaded_at, upload_attempts FROM meeting_recordings")[0],
            (std::vector<std::string>{"1", "900", "/rec/sys.wav", base::format_rfc3339(kNow), "1"}));

  // Inserting the same id again replaces the whole row.
  lib.store->insert_recording_row("r1", "m1", "u1", 20, "/rec/mic2.wav", std::filesystem::path("/rec/sys2.wav"));
  // Nothing of the first take survives: its end, upload mark and failure count are gone, so the
  // replacement starts its back-off afresh.
  EXPECT_EQ(raw.rows("SELECT start_ms, ended, end_ms, mixed_uploaded_at, upload_attempts, next_upload_at FROM "
                     "meeting_recordings")[0],
            (std::vector<std::string>{"20", "0", "<null>", "<null>", "0", "<null>"}));
  lib.store->mark_recording_ended("r1", 950, false);
  EXPECT_EQ(raw.text("SELECT system_file FROM meeting_recordings"), "<null>");
  lib.store->delete_recording_row("r1");
  EXPECT_EQ(raw.integer("SELECT count(*) FROM meeting_recordings"), 0);

  // Paths are stored as UTF-8 text: bytes that are not UTF-8 become U+FFFD.
  lib.store->insert_recording_row("r2", "m1", "u1", 0, "/rec/caf\xe9/mic.wav", std::filesystem::path("/rec/\xc3\xa9.wav"));
  // The lone byte E9 turns into one replacement character, while the valid two-byte é in the other
  // path is kept as it is.
  EXPECT_EQ(raw.rows("SELECT microphone_file, system_file FROM meeting_recordings")[0],
            (std::vector<std::string>{"/rec/caf\xEF\xBF\xBD/mic.wav", "/rec/\xc3\xa9.wav"}));
}

TEST(StoreRows, TakeRowWritesAnswerWhetherTheyLanded) {
  Library lib;
  auto raw = lib.raw();
  // The statement itself succeeds here; false tells the caller that no row matched.
  EXPECT_FALSE(lib.store->mark_recording_ended("absent", 10, true));  // no row changed
  EXPECT_TRUE(lib.store->insert_recording_row("r1", "m1", "u1", 0, "/a", std::nullopt));
  EXPECT_TRUE(lib.store->mark_recording_ended("r1", 10, true));
  // The trigger lives in the library file, so it also applies to the store's own connection. It
  // has to come after r1 is inserted, since it refuses every later insert into this table.
  raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON meeting_recordings BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_FALSE(lib.store->insert_recording_row("r2", "m1", "u1", 0, "/b", std::nullopt));
  lib.store->poison_for_tests();
  // r1 still exists, so this false comes from the poisoned store and not from a missing row.
  EXPECT_FALSE(lib.store->mark_recording_ended("r1", 20, true));
}

TEST(StoreRows, NotebookUpsertMakesItDueAtOnce) {
  Library lib;
  auto raw = lib.raw();
  lib.store->upsert_notes("m1", "u1", "v1", 3);
  lib.store->record_upload_failure(UploadKind::note, "m1", "x");
  lib.store->upsert_notes("m1", "u1", "v2", 9);
  // The new text clears next_upload_at, but the failure count stays at 1, so another failure would
  // wait 60 s rather than 30. The revision stays 3 although 9 was passed: for an existing notebook
  // the argument is ignored, and mark_notes_synced is what moves it.
  EXPECT_EQ(raw.rows("SELECT text, revision, next_upload_at, upload_attempts FROM meeting_notes")[0],
            (std::vector<std::string>{"v2", "3", "<null>", "1"}));
}

TEST(StoreRows, PoisonedLibraryDoesNothingAndLogsNothing) {
  Library lib;
  // Written while the store still works, so that the later overwrite, failure and purge have a row
  // they could wrongly change.
  lib.store->upsert_notes("m1", "u1", "before", 0);
  lib.store->poison_for_tests();
  LogCapture logs;
  lib.store->upsert_meeting("m1", "u1", std::nullopt, "t", "t", true);
  lib.store->upsert_segment("m1", {"s1", 0, 1, "x", "microphone", {}, {}, {}});
  lib.store->insert_recording_row("r1", "m1", "u1", 0, "/a", std::nullopt);
  lib.store->insert_screenshot_row("a1", "m1", "u1", 0, "/b");
  lib.store->upsert_notes("m1", "u1", "after", 0);
  lib.store->record_upload_failure(UploadKind::note, "m1", "x");
  lib.store->put_cached_page("u1", "o1", "/p", "{}");
  lib.store->purge_meeting_rows("m1");
  // The transcript read reports an error, whereas the list queries below just answer with nothing.
  EXPECT_FALSE(lib.store->meeting_segments("m1"));
  EXPECT_TRUE(lib.store->pending_note_rows("u1", std::nullopt).empty());
  EXPECT_TRUE(lib.store->unfinished_meeting_rows("u1", std::nullopt, std::nullopt).empty());
  EXPECT_EQ(lib.store->get_cached_page("u1", "o1", "/p"), std::nullopt);
  auto raw = lib.raw();
  // Counts cannot be negative, so a sum of zero means that each of these tables is empty.
  EXPECT_EQ(raw.integer("SELECT count(*) FROM meetings") + raw.integer("SELECT count(*) FROM transcript_segments") +
                raw.integer("SELECT count(*) FROM meeting_recordings") +
                raw.integer("SELECT count(*) FROM meeting_annotations") + raw.integer("SELECT count(*) FROM page_cache"),
            0);
  // The old text, the zero attempts and the row's very presence show that the upsert, the failure
  // and the purge all did nothing.
  EXPECT_EQ(raw.rows("SELECT text, upload_attempts FROM meeting_notes")[0],
            (std::vector<std::string>{"before", "0"}));
  EXPECT_TRUE(logs.lines().empty());
}

TEST(StoreRows, LibraryErrorsAreLoggedAsWarnings) {
  Library lib;
  lib.raw().exec("DROP TABLE meeting_annotations;");
  LogCapture logs;
  // The caller gets no exception; the failed write shows only in the log.
  lib.store->insert_screenshot_row("a1", "m1", "u1", 0, "/b");
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The whole line is compared: level, target, the store's prefix and then SQLite's own message.
  EXPECT_EQ(lines[0], "warn brunq_desktop_lib::store store: no such table: meeting_annotations");
}

}  // namespace
}  // namespace brunq::store

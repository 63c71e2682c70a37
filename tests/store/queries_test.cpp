// What the upload task and the recovery read back: due rows per owner and workspace.
#include <gtest/gtest.h>

#include <algorithm>

#include "store/store.h"
#include "support/temp_dir.h"
#include "support/log_capture.h"
#include "sqlite_helpers.h"

namespace brunq::store {
namespace {

using brunq::test::LogCapture;
using test::RawDb;

// Fills a fresh library file through a raw SQLite connection, then asks the Store for pending
// uploads, unfinished meetings and kept meetings and compares the rows it returns. The pending
// tests share a fixture with a frozen clock, because a row is due only once its next_upload_at has
// been reached. The two meeting tests open a store of their own and check the order of the rows as
// well. Row ids mostly name the reason why a row should or should not appear.
const base::SystemTime kQueryNow = *base::parse_rfc3339("2026-03-01T12:00:00.000Z");
// The same instant as kQueryNow, in the text form the database holds; the two must change
// together. Rows carrying this text test the inclusive edge of "due", and kOneMsLater is the first
// value still in the future.
const std::string kNowText = "2026-03-01T12:00:00.000Z";
const std::string kOneMsLater = "2026-03-01T12:00:00.001Z";

struct QueryLibrary {
  QueryLibrary() {
    // The store is opened before the first raw() call, because the raw inserts below need the
    // tables to be there already.
    store = *open_store(dir / "brunq.sqlite");
    store->set_clock_for_tests([] { return kQueryNow; });
    // Meetings: m-a in workspace A, m-b in B, m-none without one. Other meetings have no local row.
    raw().exec(
        "INSERT INTO meetings (id, owner_user_id, organization_id, started_at, last_seen_at) VALUES "
        "('m-a', 'u1', 'A', 't', 't'), ('m-b', 'u1', 'B', 't', 't'), ('m-none', 'u1', NULL, 't', 't');");
  }
  // Declared before store, so it is destroyed after it: the library is released before its
  // directory goes away.
  brunq::test::TempDir dir;
  std::shared_ptr<Store> store;
  // Opens a new connection on each call; used as a temporary, it closes at the end of the
  // statement.
  RawDb raw() { return RawDb(dir / "brunq.sqlite"); }
};

// Sorts the extracted ids, so these comparisons say nothing about the order of the query's rows.
// Duplicates stay in, so a row returned twice would fail the comparison.
template <typename T, typename F>
std::vector<std::string> ids(const std::vector<T>& rows, F field) {
  std::vector<std::string> out;
  for (auto& r : rows) out.push_back(field(r));
  std::sort(out.begin(), out.end());
  return out;
}
using V = std::vector<std::string>;

TEST(StoreQueries, PendingTakes) {
  QueryLibrary lib;
  // Each row differs from a plain due take in a point that matters: "open" has not ended, "later"
  // waits one more millisecond, "due" is due exactly now, "no-meeting" points at a meeting without
  // a row, and "other-user" is u2's take of u1's meeting.
  lib.raw().exec(
      "INSERT INTO meeting_recordings (id, meeting_id, owner_user_id, start_ms, end_ms, microphone_file, system_file, "
      "ended, microphone_uploaded_at, system_uploaded_at, mixed_uploaded_at, next_upload_at) VALUES "
      "('done', 'm-a', 'u1', 5, 90, '/mic', '/sys', 1, 't1', X'07', 't3', NULL),"
      "('open', 'm-a', 'u1', 0, NULL, '/mic', NULL, 0, NULL, NULL, NULL, NULL),"
      "('later', 'm-none', 'u1', 0, 1, '/mic', NULL, 1, NULL, NULL, NULL, '" + kOneMsLater + "'),"
      "('due', 'm-none', 'u1', 0, 1, '/mic', NULL, 1, NULL, NULL, NULL, '" + kNowText + "'),"
      "('other-ws', 'm-b', 'u1', 0, 1, '/mic', NULL, 1, NULL, NULL, NULL, NULL),"
      "('no-meeting', 'm-gone', 'u1', 0, 1, '/mic', NULL, 1, NULL, NULL, NULL, NULL),"
      "('other-user', 'm-a', 'u2', 0, 1, '/mic', NULL, 1, NULL, NULL, NULL, NULL);");
  auto id = [](const PendingRecording& r) { return r.id; };

  // Without a workspace, takes of all workspaces are returned. The false leaves out takes that
  // have not ended, here "open".
  auto all = lib.store->pending_recording_rows("u1", std::nullopt, false);
  EXPECT_EQ(ids(all, id), (V{"done", "due", "no-meeting", "other-ws"}));
  // Asking for A drops only the take known to be in B. "due" hangs on a meeting without a
  // workspace and "no-meeting" on none at all, and both still come back, so that no take is
  // stranded.
  EXPECT_EQ(ids(lib.store->pending_recording_rows("u1", "A", false), id), (V{"done", "due", "no-meeting"}));
  EXPECT_EQ(ids(lib.store->pending_recording_rows("u1", "A", true), id), (V{"done", "due", "no-meeting", "open"}));
  // Ownership goes by the take's own owner_user_id, not by that of its meeting: m-a belongs to u1,
  // yet this take is returned for u2 and is absent from u1's lists above.
  EXPECT_EQ(ids(lib.store->pending_recording_rows("u2", std::nullopt, true), id), (V{"other-user"}));

  auto done = *std::find_if(all.begin(), all.end(), [](auto& r) { return r.id == "done"; });
  // The blob in system_uploaded_at does not count as uploaded and does not fail the query.
  EXPECT_EQ(done, (PendingRecording{"done", "m-a", 5, 90, "/mic", "/sys", true, {"microphone", "mixed"}}));
}

TEST(StoreQueries, PendingScreenshots) {
  QueryLibrary lib;
  // Only "due" passes for workspace A: the others are still waiting, already uploaded, of another
  // kind, in workspace B or owned by u2.
  lib.raw().exec(
      "INSERT INTO meeting_annotations (id, meeting_id, owner_user_id, kind, at_ms, file_path, created_at, "
      "uploaded_at, next_upload_at) VALUES "
      "('due', 'm-a', 'u1', 'screenshot', 40, '/s1.png', 't', NULL, '" + kNowText + "'),"
      "('later', 'm-a', 'u1', 'screenshot', 40, '/s2.png', 't', NULL, '" + kOneMsLater + "'),"
      "('sent', 'm-a', 'u1', 'screenshot', 40, '/s3.png', 't', 't', NULL),"
      "('note-kind', 'm-a', 'u1', 'drawing', 40, '/s4.png', 't', NULL, NULL),"
      "('other-ws', 'm-b', 'u1', 'screenshot', 40, '/s5.png', 't', NULL, NULL),"
      "('other-user', 'm-a', 'u2', 'screenshot', 40, '/s6.png', 't', NULL, NULL);");
  auto id = [](const PendingScreenshot& r) { return r.id; };
  auto rows = lib.store->pending_screenshot_rows("u1", "A");
  EXPECT_EQ(ids(rows, id), (V{"due"}));
  EXPECT_EQ(rows[0], (PendingScreenshot{"due", "m-a", 40, "/s1.png"}));
  EXPECT_EQ(ids(lib.store->pending_screenshot_rows("u1", std::nullopt), id), (V{"due", "other-ws"}));

  // Once now reaches the exact text, the later one is due too.
  lib.store->set_clock_for_tests([] { return kQueryNow + std::chrono::milliseconds(1); });
  // The store asks its clock again for each query, so the replaced clock takes effect without
  // reopening the library.
  EXPECT_EQ(ids(lib.store->pending_screenshot_rows("u1", "A"), id), (V{"due", "later"}));

  // One row without a file hides the whole answer, with one warning.
  lib.raw().exec("UPDATE meeting_annotations SET file_path = NULL WHERE id = 'other-ws';");
  LogCapture logs;
  // Asked without a workspace, because the damaged row belongs to B. "due" and "later" are both
  // readable and due by now, yet they are withheld too.
  EXPECT_TRUE(lib.store->pending_screenshot_rows("u1", std::nullopt).empty());
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST(StoreQueries, PendingNotes) {
  QueryLibrary lib;
  // A notebook is pending when text differs from synced_text. "m-none" has equal texts and so
  // stays out despite its nine attempts, while "m-later" differs but has to wait for its next try.
  lib.raw().exec(
      "INSERT INTO meeting_notes (meeting_id, owner_user_id, text, synced_text, revision, updated_at, "
      "upload_attempts, next_upload_at) VALUES "
      "('m-a', 'u1', 'new', 'old', 4, 't', 0, NULL),"
      "('m-b', 'u1', 'new', 'old', 1, 't', 0, NULL),"
      "('m-none', 'u1', 'same', 'same', 1, 't', 9, NULL),"
      "('m-gone', 'u1', 'x', '', 0, 't', 0, NULL),"
      "('m-later', 'u1', 'x', '', 0, 't', 2, '" + kOneMsLater + "'),"
      "('m-u2', 'u2', 'x', '', 0, 't', 0, NULL);");
  auto id = [](const PendingNote& r) { return r.meeting_id; };
  auto rows = lib.store->pending_note_rows("u1", "A");
  EXPECT_EQ(ids(rows, id), (V{"m-a", "m-gone"}));
  EXPECT_EQ(ids(lib.store->pending_note_rows("u1", std::nullopt), id), (V{"m-a", "m-b", "m-gone"}));
  // m-u2 has no meeting row either, so the workspace filter lets it through.
  EXPECT_EQ(ids(lib.store->pending_note_rows("u2", "A"), id), (V{"m-u2"}));
  auto a = *std::find_if(rows.begin(), rows.end(), [](auto& r) { return r.meeting_id == "m-a"; });
  // The row carries the new text and the stored revision 4, not the text synced before.
  EXPECT_EQ(a, (PendingNote{"m-a", "new", 4}));
}

TEST(StoreQueries, UnfinishedMeetings) {
  brunq::test::TempDir dir;
  auto store = *open_store(dir / "brunq.sqlite");
  // Inserted out of order, so that sorting by started_at shows. completed_at decides what is
  // finished: "early" has an end but is still listed, while "done" has no end and is left out. Its
  // started_at would sort first if it slipped through.
  RawDb(dir / "brunq.sqlite")
      .exec("INSERT INTO meetings (id, owner_user_id, organization_id, started_at, last_seen_at, ended_at, "
            "notes_allowed, completed_at) VALUES "
            "('late', 'u1', 'A', '2026-01-03T00:00:00.000Z', 'seen3', NULL, 1, NULL),"
            "('early', 'u1', NULL, '2026-01-01T00:00:00.000Z', 'seen1', 'end1', 0, NULL),"
            "('mid', 'u1', 'B', '2026-01-02T00:00:00.000Z', 'seen2', NULL, 7, NULL),"
            "('done', 'u1', 'A', '2026-01-00T00:00:00.000Z', 's', NULL, 0, 'c'),"
            "('theirs', 'u2', 'A', '2026-01-01T00:00:00.000Z', 's', NULL, 0, NULL);");
  // Unlike ids(), keeps the order of the query, which is part of what is checked here.
  auto order = [](const std::vector<UnfinishedMeeting>& rows) {
    V out;
    for (auto& r : rows) out.push_back(r.id);
    return out;
  };
  auto all = store->unfinished_meeting_rows("u1", std::nullopt, std::nullopt);
  EXPECT_EQ(order(all), (V{"early", "mid", "late"}));
  EXPECT_EQ(all[0], (UnfinishedMeeting{"early", "seen1", "end1", false, "2026-01-01T00:00:00.000Z"}));
  EXPECT_TRUE(all[1].notes_allowed);  // any non-zero integer
  // "mid" is in B and drops out; "early" has no workspace and stays, as with takes.
  EXPECT_EQ(order(store->unfinished_meeting_rows("u1", "A", std::nullopt)), (V{"early", "late"}));
  // The third argument names one meeting to leave out of the answer.
  EXPECT_EQ(order(store->unfinished_meeting_rows("u1", "A", "late")), (V{"early"}));
  EXPECT_EQ(order(store->unfinished_meeting_rows("u2", std::nullopt, std::nullopt)), (V{"theirs"}));
}

TEST(StoreQueries, KeptMeetingsOfAnOwnerLatestFirst) {
  brunq::test::TempDir dir;
  auto store = *open_store(dir / "brunq.sqlite");
  // Unlike the unfinished list, this one includes completed meetings, here "early". The segments
  // are spread unevenly, two for "mid", one for "early" and none for "late", so a count mixed up
  // between meetings, or a meeting dropped for having no lines, would show.
  RawDb(dir / "brunq.sqlite")
      .exec("INSERT INTO meetings (id, owner_user_id, organization_id, started_at, last_seen_at, ended_at, "
            "completed_at) VALUES "
            "('early', 'u1', 'A', '2026-01-01T00:00:00.000Z', 's', 'end1', 'c'),"
            "('late', 'u1', NULL, '2026-01-03T00:00:00.000Z', 's', NULL, NULL),"
            "('mid', 'u1', 'B', '2026-01-02T00:00:00.000Z', 's', 'end2', NULL),"
            "('theirs', 'u2', 'A', '2026-01-04T00:00:00.000Z', 's', NULL, NULL);"
            "INSERT INTO transcript_segments (id, meeting_id, start_ms, end_ms, text, channel) VALUES "
            "('l1', 'mid', 0, 1, 'a', 'microphone'), ('l2', 'mid', 1, 2, 'b', 'system'),"
            "('l3', 'early', 0, 1, 'c', 'microphone'), ('l4', 'theirs', 0, 1, 'd', 'microphone');");
  // Each with its own lines counted.
  EXPECT_EQ(store->kept_meetings("u1", 10), (std::vector<KeptMeeting>{
                                                {"late", "2026-01-03T00:00:00.000Z", std::nullopt, 0},
                                                {"mid", "2026-01-02T00:00:00.000Z", "end2", 2},
                                                {"early", "2026-01-01T00:00:00.000Z", "end1", 1},
                                            }));
  // Three meetings belong to u1, so the second argument caps the answer.
  EXPECT_EQ(store->kept_meetings("u1", 2).size(), 2u);
  EXPECT_TRUE(store->kept_meetings("nobody", 10).empty());
}

}  // namespace
}  // namespace brunq::store

// Store operations on notebooks (`meeting_notes`), the deletions the service has not confirmed, and the
// failed-upload count of every uploaded row.
#include "store/store.h"

#include <algorithm>

#include "base/coro.h"
#include "store/operation.h"

namespace brunq::store {

using namespace detail;

namespace {

// Keeps an upload queue in SQLite: a note is due while its text differs from synced_text, a
// deletion while its row exists, and both wait until next_upload_at is null or past. The pending
// queries hand out one user's due rows, and the outcome comes back through mark_notes_synced or
// remove_meeting_deletion on success, or record_upload_failure, which puts the row off. Each Store
// operation holds the connection's lock, and database errors are logged, so callers see at most an
// empty or false answer.
constexpr std::string_view kUpsertNotes =
    "INSERT INTO meeting_notes (meeting_id, owner_user_id, text, revision, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "                 ON CONFLICT(meeting_id) DO UPDATE SET text = excluded.text, updated_at = excluded.updated_at, "
    "next_upload_at = NULL";
constexpr std::string_view kNotesSynced =
    "UPDATE meeting_notes SET synced_text = ?2, revision = ?3, upload_attempts = 0, next_upload_at = NULL, "
    "upload_error = NULL WHERE meeting_id = ?1";

// record_upload_failure: one statement pair per kind; the names are never taken from data.
struct FailureStatements {
  std::string_view select;
  std::string_view update;
};
constexpr FailureStatements kRecordingFailure{
    "SELECT upload_attempts FROM meeting_recordings WHERE id = ?1",
    "UPDATE meeting_recordings SET upload_attempts = upload_attempts + 1, next_upload_at = ?2, upload_error = ?3 "
    "WHERE id = ?1"};
constexpr FailureStatements kScreenshotFailure{
    "SELECT upload_attempts FROM meeting_annotations WHERE id = ?1",
    "UPDATE meeting_annotations SET upload_attempts = upload_attempts + 1, next_upload_at = ?2, upload_error = ?3 "
    "WHERE id = ?1"};
constexpr FailureStatements kNoteFailure{
    "SELECT upload_attempts FROM meeting_notes WHERE meeting_id = ?1",
    "UPDATE meeting_notes SET upload_attempts = upload_attempts + 1, next_upload_at = ?2, upload_error = ?3 "
    "WHERE meeting_id = ?1"};

constexpr FailureStatements kDeletionFailure{
    "SELECT upload_attempts FROM meeting_deletions WHERE meeting_id = ?1",
    "UPDATE meeting_deletions SET upload_attempts = upload_attempts + 1, next_upload_at = ?2, upload_error = ?3 "
    "WHERE meeting_id = ?1"};

// Adding a meeting twice changes only the owner; the attempt count and next_upload_at of the
// existing row stay, so a running wait is not cut short.
constexpr std::string_view kAddDeletion =
    "INSERT INTO meeting_deletions (meeting_id, owner_user_id) VALUES (?1, ?2)\n"
    "                 ON CONFLICT(meeting_id) DO UPDATE SET owner_user_id = excluded.owner_user_id";
// SQLite sorts NULL first, so deletions without a retry time lead, followed by those whose time
// passed longest ago.
constexpr std::string_view kPendingDeletions =
    "SELECT meeting_id FROM meeting_deletions WHERE owner_user_id = ?1 AND (next_upload_at IS NULL OR "
    "next_upload_at <= ?2) ORDER BY next_upload_at, meeting_id";
constexpr std::string_view kRemoveDeletion = "DELETE FROM meeting_deletions WHERE meeting_id = ?1";

constexpr std::string_view kPendingNotes =
    "SELECT meeting_id, text, revision FROM meeting_notes\n"
    "                 WHERE owner_user_id = ?1 AND text != synced_text AND (next_upload_at IS NULL OR next_upload_at "
    "<= ?2) AND " BRUNQ_ORGANIZATION_SCOPE("?3", "meeting_notes");

}  // namespace

// Doubles from 30 seconds and stops at an hour: 0 attempts give 30, 1 gives 60, 6 give 1920, and 7
// would give 3840 but is cut to 3600.
std::chrono::seconds upload_backoff(std::int64_t attempts) {
  // The clamp also keeps the shift below defined for negative or very large counts.
  auto n = std::clamp<std::int64_t>(attempts, 0, 7);
  return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{30} << n, 3600));
}

// The revision counts only when the row is first inserted; on a later edit the stored one stays
// until mark_notes_synced replaces it. An edit clears next_upload_at, so the note is due at once,
// but keeps upload_attempts, so another failure continues the longer waits.
void Store::upsert_notes(std::string_view meeting_id, std::string_view owner_user_id, std::string_view text,
                         std::int64_t revision) {
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, kUpsertNotes, meeting_id, owner_user_id, text, revision, now_text()); !r)
    warn(r.error());
}

// Takes the text that was sent, not the row's current one: if the note was edited meanwhile, text
// still differs from synced_text and the row stays pending.
void Store::mark_notes_synced(std::string_view meeting_id, std::string_view synced_text, std::int64_t revision) {
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, kNotesSynced, meeting_id, synced_text, revision); !r) warn(r.error());
}

void Store::record_upload_failure(UploadKind kind, std::string_view id, std::string_view error,
                                  std::optional<std::chrono::seconds> at_least) {
  // Any kind not named here falls through to the notes statements, so a new kind needs its own
  // branch.
  const FailureStatements& sql = kind == UploadKind::recording    ? kRecordingFailure
                                 : kind == UploadKind::screenshot ? kScreenshotFailure
                                 : kind == UploadKind::deletion   ? kDeletionFailure
                                                                  : kNoteFailure;
  BRUNQ_LOCKED_OR_RETURN(g)
  auto& c = ***g;
  // Stays 0 when the row is gone; the update then matches nothing, and that is not an error.
  std::int64_t attempts = 0;
  {
    // The inner block ends the select's statement before the update runs on the same connection.
    auto st = c.prepare(sql.select);
    if (!st) return warn(st.error());
    if (auto r = st->bind(1, id); !r) return warn(r.error());
    auto row = st->step();
    if (!row) return warn(row.error());
    if (*row) {
      auto n = st->integer(0);
      if (!n) return warn(n.error());
      attempts = *n;
    }
  }
  // The count is the one before this failure, so a first failure waits 30 seconds. at_least can
  // only lengthen the wait, even past the hour: after 3 attempts the backoff is 240, and an
  // at_least of 600 gives 600.
  const std::chrono::seconds wait = std::max(upload_backoff(attempts), at_least.value_or(std::chrono::seconds(0)));
  // Stored as text and compared with now_text() in the pending queries, so both need a format
  // whose text order is time order.
  auto next = base::format_rfc3339(clock_() + wait);
  if (auto r = execute(c, sql.update, id, next, first_chars(error, 300)); !r) warn(r.error());
}

std::vector<PendingNote> Store::pending_note_rows(std::string_view owner_user_id,
                                                  const std::optional<std::string>& organization_id) {
  BRUNQ_LOCKED_OR_RETURN(g, {})
  auto run = [&]() -> std::expected<std::vector<PendingNote>, StoreError> {
    auto st = (**g)->prepare(kPendingNotes);
    if (!st) return std::unexpected(st.error());
    // Texts are copied here, not borrowed: the now_text() temporary is gone before read_rows steps
    // the statement. A null organization binds NULL, which turns the organization filter off.
    BRUNQ_TRY_VOID(bind_all(*st, 1, owner_user_id, now_text(), organization_id));
    return read_rows<PendingNote>(*st, [](Statement& s) -> std::expected<PendingNote, StoreError> {
      BRUNQ_TRY(std::string meeting, s.text(0));
      BRUNQ_TRY(std::string text, s.text(1));
      BRUNQ_TRY(std::int64_t revision, s.integer(2));
      return PendingNote{std::move(meeting), std::move(text), revision};
    });
  };
  return logged_or_empty(run());
}

// False means the deletion was not stored, whether the connection was poisoned or the statement
// failed.
bool Store::add_meeting_deletion(std::string_view meeting_id, std::string_view owner_user_id) {
  BRUNQ_LOCKED_OR_RETURN(g, false)
  return ran_or_warned(execute(***g, kAddDeletion, meeting_id, owner_user_id));
}

std::vector<std::string> Store::pending_meeting_deletions(std::string_view owner_user_id) {
  BRUNQ_LOCKED_OR_RETURN(g, {})
  auto run = [&]() -> std::expected<std::vector<std::string>, StoreError> {
    auto st = (**g)->prepare(kPendingDeletions);
    if (!st) return std::unexpected(st.error());
    BRUNQ_TRY_VOID(bind_all(*st, 1, owner_user_id, now_text()));
    return read_rows<std::string>(*st, [](Statement& s) { return s.text(0); });
  };
  return logged_or_empty(run());
}

void Store::remove_meeting_deletion(std::string_view meeting_id) {
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, kRemoveDeletion, meeting_id); !r) warn(r.error());
}

}  // namespace brunq::store

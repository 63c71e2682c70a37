// Store operations on meetings and their transcript lines, and a meeting's purge across every table.
#include "store/store.h"

#include "base/coro.h"
#include "store/operation.h"

namespace brunq::store {

using namespace detail;

namespace {

// A meeting row is updated in place on a second start, never replaced: replacing would delete (cascade)
// the meeting's transcript. The columns not named go back to their defaults, as a fresh row would have.
constexpr std::string_view kUpsertMeeting =
    "INSERT INTO meetings (id, owner_user_id, organization_id, started_at, last_seen_at, notes_allowed) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "                 ON CONFLICT(id) DO UPDATE SET owner_user_id = excluded.owner_user_id, "
    "organization_id = excluded.organization_id, started_at = excluded.started_at, "
    "last_seen_at = excluded.last_seen_at, ended_at = NULL, notes_allowed = excluded.notes_allowed, "
    "completed_at = NULL";
constexpr std::string_view kTouchMeeting = "UPDATE meetings SET last_seen_at = ?2 WHERE id = ?1";
// One value fills both columns, so the end also counts as the last time the meeting was seen.
constexpr std::string_view kEndMeeting = "UPDATE meetings SET ended_at = ?2, last_seen_at = ?2 WHERE id = ?1";
// Without a given end (?3 null) COALESCE keeps the one already stored, so completing a meeting
// doesn't erase what end_meeting wrote.
constexpr std::string_view kMeetingCompleted =
    "UPDATE meetings SET completed_at = ?2, ended_at = COALESCE(?3, ended_at) WHERE id = ?1";

// Unlike the meeting upsert, a colliding row is deleted and written anew: a speaker name set since
// then is lost unless the new segment carries it.
constexpr std::string_view kUpsertSegment =
    "INSERT OR REPLACE INTO transcript_segments (id, meeting_id, start_ms, end_ms, text, channel, language, "
    "speaker_name, voice) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kDeleteSegment = "DELETE FROM transcript_segments WHERE id = ?1";
constexpr std::string_view kSegmentSpeaker = "UPDATE transcript_segments SET speaker_name = ?2 WHERE id = ?1";
// SQL equality doesn't match null, so lines without a voice keep their speaker name.
constexpr std::string_view kVoiceSpeaker =
    "UPDATE transcript_segments SET speaker_name = ?3 WHERE meeting_id = ?1 AND voice = ?2";
// The id breaks ties, so lines with the same start come back in a stable order. meeting_segments
// reads these columns by position.
constexpr std::string_view kMeetingSegments =
    "SELECT id, start_ms, end_ms, text, channel, language, speaker_name, voice FROM transcript_segments "
    "WHERE meeting_id = ?1 ORDER BY start_ms, id";
// "IS NOT" matters when ?2 is null: "id <> NULL" is null for each row and would return nothing,
// while "id IS NOT NULL" excludes no meeting that has an id. A null ?3 turns the organization
// filter off, and a meeting without an organization passes it either way.
constexpr std::string_view kUnfinishedMeetings =
    "SELECT id, last_seen_at, ended_at, notes_allowed, started_at FROM meetings WHERE owner_user_id = ?1 AND "
    "completed_at IS "
    "NULL AND id IS NOT ?2\n"
    "                 AND (?3 IS NULL OR organization_id IS NULL OR organization_id = ?3) ORDER BY started_at";

// The count is a subquery so that a meeting without transcript lines still appears, with 0. Newest
// first; the id settles equal starts, so the limit cuts at a fixed place.
constexpr std::string_view kKeptMeetings =
    "SELECT m.id, m.started_at, m.ended_at, "
    "(SELECT COUNT(*) FROM transcript_segments s WHERE s.meeting_id = m.id) "
    "FROM meetings m WHERE m.owner_user_id = ?1 ORDER BY m.started_at DESC, m.id LIMIT ?2";

constexpr std::string_view kCompletedMeeting = "SELECT id FROM meetings WHERE id = ?1 AND completed_at IS NOT NULL";

// A purge deletes the meeting's rows from every table that keeps them; a new table with meeting rows
// adds its statement here.
constexpr std::string_view kPurgeSegments = "DELETE FROM transcript_segments WHERE meeting_id = ?1";
constexpr std::string_view kPurgeRecordings = "DELETE FROM meeting_recordings WHERE meeting_id = ?1";
constexpr std::string_view kPurgeAnnotations = "DELETE FROM meeting_annotations WHERE meeting_id = ?1";
constexpr std::string_view kPurgeNotes = "DELETE FROM meeting_notes WHERE meeting_id = ?1";
constexpr std::string_view kPurgeMeeting = "DELETE FROM meetings WHERE id = ?1";
// The id is matched literally: "%" and "_" in it must not widen the match.
constexpr std::string_view kPurgePages = "DELETE FROM page_cache WHERE path LIKE ?1 ESCAPE '\\'";

}  // namespace

// A second call with the same id also clears the stored end and completion, so the meeting counts
// as unfinished again.
bool Store::upsert_meeting(std::string_view id, std::string_view owner_user_id,
                           const std::optional<std::string>& organization_id, std::string_view started_at,
                           std::string_view last_seen_at, bool notes_allowed) {
  // Takes the store's lock as `g` for the statement below, or leaves with the given value when it
  // can't be had. The other methods here start the same way, so false, an empty list or an error
  // can also mean that nothing was run.
  BRUNQ_LOCKED_OR_RETURN(g, false)
  return ran_or_warned(
      execute(***g, kUpsertMeeting, id, owner_user_id, organization_id, started_at, last_seen_at, notes_allowed));
}

// Nothing is returned: a failure ends as a warning, and the row keeps its earlier time.
void Store::touch_meeting(std::string_view id) {
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, kTouchMeeting, id, now_text()); !r) warn(r.error());
}

bool Store::end_meeting(std::string_view id, std::string_view ended_at) {
  BRUNQ_LOCKED_OR_RETURN(g, false)
  return ran_or_warned(execute(***g, kEndMeeting, id, ended_at));
}

// The completion time is taken here from now_text(), whereas the end comes from the caller. An
// UPDATE that matches no row is not an SQL error, so success doesn't prove that the meeting
// exists.
bool Store::mark_meeting_completed(std::string_view id, const std::optional<std::string>& ended_at) {
  BRUNQ_LOCKED_OR_RETURN(g, false)
  return ran_or_warned(execute(***g, kMeetingCompleted, id, now_text(), ended_at));
}

// The error goes back to the caller as well as through logged(). The values are bound in the
// statement's order, segment id before meeting id, the reverse of the parameters.
std::expected<void, StoreError> Store::upsert_segment(std::string_view meeting_id, const StoredSegment& s) {
  BRUNQ_LOCKED_OR_RETURN(g, std::unexpected(poisoned_error()))
  return logged(execute(***g, kUpsertSegment, s.id, meeting_id, s.start_ms, s.end_ms, s.text, s.channel, s.language,
                        s.speaker_name, s.voice));
}

std::expected<void, StoreError> Store::delete_segment(std::string_view id) {
  BRUNQ_LOCKED_OR_RETURN(g, std::unexpected(poisoned_error()))
  return logged(execute(***g, kDeleteSegment, id));
}

// Passing none writes null and so clears the name.
void Store::set_segment_speaker(std::string_view id, const std::optional<std::string>& speaker_name) {
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, kSegmentSpeaker, id, speaker_name); !r) warn(r.error());
}

// Renames the lines stored so far for this voice in this one meeting; a line added later brings
// its own speaker name.
void Store::set_voice_speaker(std::string_view meeting_id, std::string_view voice, std::string_view speaker_name) {
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, kVoiceSpeaker, meeting_id, voice, speaker_name); !r) warn(r.error());
}

// False covers three cases: the meeting is not completed, it is unknown, or the query failed.
bool Store::meeting_completed(std::string_view id) {
  BRUNQ_LOCKED_OR_RETURN(g, false)
  auto run = [&]() -> std::expected<std::vector<std::string>, StoreError> {
    // The lambda gives the early error returns a place to leave to, so that logged_or_empty
    // handles them all at one point. The two list queries below are built the same way.
    auto st = (**g)->prepare(kCompletedMeeting);
    if (!st) return std::unexpected(st.error());
    // Parameters count from 1, the columns read below from 0.
    BRUNQ_TRY_VOID(st->bind(1, id));
    return read_rows<std::string>(*st, [](Statement& s) { return s.text(0); });
  };
  return !logged_or_empty(run()).empty();
}

// Returns the error instead of an empty list, so a caller can tell a failed read from a meeting
// without lines.
std::expected<std::vector<StoredSegment>, StoreError> Store::meeting_segments(std::string_view meeting_id) {
  BRUNQ_LOCKED_OR_RETURN(g, std::unexpected(poisoned_error()))
  auto st = (**g)->prepare(kMeetingSegments);
  if (!st) return std::unexpected(st.error());
  BRUNQ_TRY_VOID(st->bind(1, meeting_id));
  return read_rows<StoredSegment>(*st, [](Statement& s) -> std::expected<StoredSegment, StoreError> {
    StoredSegment out;
    // The numbers follow the SELECT list of kMeetingSegments; a column added in the middle shifts
    // those after it.
    BRUNQ_TRY(std::string id, s.text(0));
    BRUNQ_TRY(std::int64_t start, s.integer(1));
    BRUNQ_TRY(std::int64_t end, s.integer(2));
    BRUNQ_TRY(std::string text, s.text(3));
    BRUNQ_TRY(std::string channel, s.text(4));
    BRUNQ_TRY(std::optional<std::string> language, s.optional_text(5));
    BRUNQ_TRY(std::optional<std::string> speaker, s.optional_text(6));
    BRUNQ_TRY(std::optional<std::string> voice, s.optional_text(7));
    // Filled by position, so the order must match the fields of StoredSegment.
    return StoredSegment{std::move(id),       start,           end, std::move(text), std::move(channel),
                         std::move(language), std::move(speaker), std::move(voice)};
  });
}

std::vector<UnfinishedMeeting> Store::unfinished_meeting_rows(std::string_view owner_user_id,
                                                              const std::optional<std::string>& organization_id,
                                                              const std::optional<std::string>& exclude_meeting_id) {
  BRUNQ_LOCKED_OR_RETURN(g, {})
  auto run = [&]() -> std::expected<std::vector<UnfinishedMeeting>, StoreError> {
    auto st = (**g)->prepare(kUnfinishedMeetings);
    if (!st) return std::unexpected(st.error());
    // ?2 is the excluded meeting and ?3 the organization, the reverse of the method's parameters.
    // Both are optional strings, so a swap would compile and filter wrongly.
    BRUNQ_TRY_VOID(bind_all(*st, 1, owner_user_id, exclude_meeting_id, organization_id));
    return read_rows<UnfinishedMeeting>(*st, [](Statement& s) -> std::expected<UnfinishedMeeting, StoreError> {
      BRUNQ_TRY(std::string id, s.text(0));
      BRUNQ_TRY(std::string seen, s.text(1));
      // May be set although the row is unfinished: end_meeting records an end without completing
      // the meeting.
      BRUNQ_TRY(std::optional<std::string> ended, s.optional_text(2));
      BRUNQ_TRY(bool notes, s.boolean(3));
      BRUNQ_TRY(std::string started, s.text(4));
      return UnfinishedMeeting{std::move(id), std::move(seen), std::move(ended), notes, std::move(started)};
    });
  };
  return logged_or_empty(run());
}

std::vector<KeptMeeting> Store::kept_meetings(std::string_view owner_user_id, std::int64_t limit) {
  BRUNQ_LOCKED_OR_RETURN(g, {})
  auto run = [&]() -> std::expected<std::vector<KeptMeeting>, StoreError> {
    auto st = (**g)->prepare(kKeptMeetings);
    if (!st) return std::unexpected(st.error());
    // The limit goes to SQLite as given, where 0 returns no rows and a negative number means no
    // limit.
    BRUNQ_TRY_VOID(bind_all(*st, 1, owner_user_id, limit));
    return read_rows<KeptMeeting>(*st, [](Statement& s) -> std::expected<KeptMeeting, StoreError> {
      BRUNQ_TRY(std::string id, s.text(0));
      BRUNQ_TRY(std::string started, s.text(1));
      BRUNQ_TRY(std::optional<std::string> ended, s.optional_text(2));
      BRUNQ_TRY(std::int64_t lines, s.integer(3));
      return KeptMeeting{std::move(id), std::move(started), std::move(ended), lines};
    });
  };
  return logged_or_empty(run());
}

void Store::purge_meeting_rows(std::string_view meeting_id) {
  BRUNQ_LOCKED_OR_RETURN(g)
  auto& c = ***g;
  // The meeting's own row goes last and the first failure stops the purge, so a failure in one of
  // the other tables leaves the meeting in place and the purge can be run again.
  for (auto sql : {kPurgeSegments, kPurgeRecordings, kPurgeAnnotations, kPurgeNotes, kPurgeMeeting}) {
    if (auto r = execute(c, sql, meeting_id); !r) return warn(r.error());
  }
  // An empty id would make the pattern "%%", which matches every path and would empty the page
  // cache.
  if (meeting_id.empty()) return;
  std::string pattern = "%";
  for (char ch : meeting_id) {
    // The backslash is the statement's escape character, so it needs escaping too. The id "a_b"
    // becomes "%a\_b%", which matches paths containing "a_b" but not "axb".
    if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
    pattern += ch;
  }
  pattern += '%';
  if (auto r = execute(c, kPurgePages, pattern); !r) warn(r.error());
}

}  // namespace brunq::store

// Store operations on audio takes (`meeting_recordings`).
#include "store/store.h"

#include "base/coro.h"
#include "store/operation.h"

namespace brunq::store {

using namespace detail;

namespace {

// When a row conflicts on a unique key, SQLite deletes it and inserts this one. Columns not named
// here, such as ended, end_ms and the upload times, then fall back to their defaults instead of
// keeping the old values.
constexpr std::string_view kInsertRecording =
    "INSERT OR REPLACE INTO meeting_recordings (id, meeting_id, owner_user_id, start_ms, microphone_file, "
    "system_file) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// ?3 decides whether the system file name outlives the end of the take: with false it becomes
// NULL, and read_recording then gives a row without a system_file.
constexpr std::string_view kRecordingEnded =
    "UPDATE meeting_recordings SET ended = 1, end_ms = ?2, system_file = CASE WHEN ?3 THEN system_file ELSE NULL "
    "END WHERE id = ?1";
constexpr std::string_view kDeleteRecording = "DELETE FROM meeting_recordings WHERE id = ?1";
constexpr std::string_view kMicrophoneUploaded = "UPDATE meeting_recordings SET microphone_uploaded_at = ?2 WHERE id = ?1";
constexpr std::string_view kSystemUploaded = "UPDATE meeting_recordings SET system_uploaded_at = ?2 WHERE id = ?1";
constexpr std::string_view kMixedUploaded = "UPDATE meeting_recordings SET mixed_uploaded_at = ?2 WHERE id = ?1";

// A take is picked once it has ended, or in any state when ?2 is true, provided that its
// next_upload_at is unset or not after ?3 and it passes the organization scope. The columns must
// keep the order of the indexes in read_recording. There is no ORDER BY, so callers can't rely on
// a row order.
constexpr std::string_view kPendingRecordings =
    "SELECT id, meeting_id, start_ms, end_ms, microphone_file, system_file, ended, microphone_uploaded_at, "
    "system_uploaded_at, mixed_uploaded_at\n"
    "                 FROM meeting_recordings WHERE owner_user_id = ?1 AND (ended = 1 OR ?2) AND (next_upload_at IS "
    "NULL OR next_upload_at <= ?3) AND " BRUNQ_ORGANIZATION_SCOPE("?4", "meeting_recordings");
// Tests neither ended, next_upload_at nor the organization, so it also gives takes that are still
// running or wait for a later upload time.
constexpr std::string_view kOwnerRecordings =
    "SELECT id, meeting_id, start_ms, end_ms, microphone_file, system_file, ended, microphone_uploaded_at, "
    "system_uploaded_at, mixed_uploaded_at FROM meeting_recordings WHERE owner_user_id = ?1";

constexpr std::string_view kMeetingRecordings =
    "SELECT id, meeting_id, start_ms, end_ms, microphone_file, system_file, ended, microphone_uploaded_at, "
    "system_uploaded_at, mixed_uploaded_at FROM meeting_recordings WHERE meeting_id = ?1";

// One row of the selects above, in their column order.
std::expected<PendingRecording, StoreError> read_recording(Statement& s) {
  PendingRecording p;
  BRUNQ_TRY(std::string id, s.text(0));
  BRUNQ_TRY(std::string meeting, s.text(1));
  BRUNQ_TRY(std::int64_t start, s.integer(2));
  BRUNQ_TRY(std::optional<std::int64_t> end, s.optional_integer(3));
  BRUNQ_TRY(std::string mic, s.text(4));
  BRUNQ_TRY(std::optional<std::string> sys, s.optional_text(5));
  BRUNQ_TRY(bool ended, s.boolean(6));
  p.id = std::move(id);
  p.meeting_id = std::move(meeting);
  p.start_ms = start;
  p.end_ms = end;
  p.microphone_file = std::move(mic);
  p.system_file = std::move(sys);
  p.ended = ended;
  // An upload time matters here only by being there: its text is dropped and the track's name is
  // listed. A row with values in columns 7 and 9 gives "microphone" and "mixed".
  if (s.lenient_text(7)) p.uploaded_tracks.emplace_back("microphone");
  if (s.lenient_text(8)) p.uploaded_tracks.emplace_back("system");
  if (s.lenient_text(9)) p.uploaded_tracks.emplace_back("mixed");
  return p;
}

}  // namespace

bool Store::insert_recording_row(std::string_view id, std::string_view meeting_id, std::string_view owner_user_id,
                                 std::int64_t start_ms, const std::filesystem::path& microphone_file,
                                 const std::optional<std::filesystem::path>& system_file) {
  BRUNQ_LOCKED_OR_RETURN(g, false)
  return ran_or_warned(execute(***g, kInsertRecording, id, meeting_id, owner_user_id, start_ms,
                               path_text(microphone_file), optional_path_text(system_file)));
}

bool Store::mark_recording_ended(std::string_view id, std::int64_t end_ms, bool keep_system_file) {
  BRUNQ_LOCKED_OR_RETURN(g, false)
  auto changed = execute_counting(***g, kRecordingEnded, id, end_ms, keep_system_file);
  if (!changed) warn(changed.error());
  // An unknown id changes 0 rows, which is no SQL error, so it gives false without a warning.
  return changed && *changed == 1;
}

void Store::mark_track_uploaded(std::string_view id, TakeTrack track) {
  // Any value other than microphone and system picks the mixed column. Marking a track again
  // overwrites its earlier time.
  std::string_view sql = track == TakeTrack::microphone ? kMicrophoneUploaded
                         : track == TakeTrack::system   ? kSystemUploaded
                                                        : kMixedUploaded;
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, sql, id, now_text()); !r) warn(r.error());
}

// Unlike mark_recording_ended this looks at no row count, and a DELETE that matches nothing is no
// SQL error, so the result doesn't tell whether the row existed.
bool Store::delete_recording_row(std::string_view id) {
  BRUNQ_LOCKED_OR_RETURN(g, false)
  return ran_or_warned(execute(***g, kDeleteRecording, id));
}

std::vector<PendingRecording> Store::pending_recording_rows(std::string_view owner_user_id,
                                                            const std::optional<std::string>& organization_id,
                                                            bool include_unended) {
  // The lambda returns std::expected so that the BRUNQ_TRY macros have something to return an
  // error through; the method itself returns a plain vector. Callers therefore get no error value
  // when the query fails.
  BRUNQ_LOCKED_OR_RETURN(g, {})
  auto run = [&]() -> std::expected<std::vector<PendingRecording>, StoreError> {
    auto st = (**g)->prepare(kPendingRecordings);
    if (!st) return std::unexpected(st.error());
    // The values must stand in the order of ?1 to ?4: owner, flag, current time, organization.
    BRUNQ_TRY_VOID(bind_all(*st, 1, owner_user_id, include_unended, now_text(), organization_id));
    return read_rows<PendingRecording>(*st, read_recording);
  };
  return logged_or_empty(run());
}

std::vector<PendingRecording> Store::owner_recording_rows(std::string_view owner_user_id) {
  BRUNQ_LOCKED_OR_RETURN(g, {})
  auto run = [&]() -> std::expected<std::vector<PendingRecording>, StoreError> {
    auto st = (**g)->prepare(kOwnerRecordings);
    if (!st) return std::unexpected(st.error());
    BRUNQ_TRY_VOID(bind_all(*st, 1, owner_user_id));
    return read_rows<PendingRecording>(*st, read_recording);
  };
  return logged_or_empty(run());
}

std::vector<PendingRecording> Store::meeting_recording_rows(std::string_view meeting_id) {
  BRUNQ_LOCKED_OR_RETURN(g, {})
  auto run = [&]() -> std::expected<std::vector<PendingRecording>, StoreError> {
    auto st = (**g)->prepare(kMeetingRecordings);
    if (!st) return std::unexpected(st.error());
    BRUNQ_TRY_VOID(bind_all(*st, 1, meeting_id));
    return read_rows<PendingRecording>(*st, read_recording);
  };
  return logged_or_empty(run());
}

}  // namespace brunq::store

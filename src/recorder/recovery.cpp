#include "recorder/recovery.h"

#include <nlohmann/json.hpp>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "api/api_client.h"
#include "base/coro.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/test_settings.h"
#include "base/time.h"
#include "native/recording_wav.h"
#include "recorder/accessors.h"
#include "recorder/end_recording.h"
#include "recorder/finish_meeting.h"
#include "recorder/finished_record.h"
#include "recorder/kept_lines.h"
#include "recorder/log_targets.h"
#include "recorder/start_formats.h"
#include "recorder/start_recording.h"
#include "recorder/unfinished.h"
#include "store/log_targets.h"

namespace brunq::recorder {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

bool refused(const api::ApiError& error) { return error.status == 403 || error.status == 404; }

bool is_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto size = static_cast<std::int64_t>(text.size());
  std::int64_t i = 0;
  while (i < size) {
    // ICU's indices are 32-bit: decode through a window of at most one sequence.
    const auto window = static_cast<std::int32_t>(std::min<std::int64_t>(size - i, 4));
    std::int32_t at = 0;
    UChar32 c = 0;
    U8_NEXT(bytes + i, at, window, c);
    if (c < 0) return false;
    i += at;
  }
  return true;
}

std::map<std::string, int> read_counts(const std::filesystem::path& file) {
  std::map<std::string, int> counts;
  auto text = base::read_file(file);
  if (!text) return counts;
  json parsed = json::parse(*text, nullptr, false);
  if (!parsed.is_object()) return counts;
  for (const auto& [id, n] : parsed.items()) {
    if (!n.is_number_integer() || n.get<std::int64_t>() <= 0) continue;
    counts[id] = static_cast<int>(std::min<std::int64_t>(n.get<std::int64_t>(), kUnreadableLaunchLimit));
  }
  return counts;
}

void write_counts(const std::filesystem::path& file, const std::map<std::string, int>& counts) {
  std::error_code ignored;
  if (counts.empty()) {
    std::filesystem::remove(file, ignored);
    return;
  }
  std::filesystem::create_directories(file.parent_path(), ignored);
  json out = json::object();
  for (const auto& [id, n] : counts) out[id] = n;
  (void)base::write_file_atomic(file, out.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The organization id of GET "/state"; none when the request fails or it is not text.
asio::awaitable<std::optional<std::string>> organization_id(api::ApiClient& client) {
  auto state = co_await client.get_json("/state");
  if (!state || !state->is_object()) co_return std::nullopt;
  auto org = state->find("organization");
  if (org == state->end() || !org->is_object()) co_return std::nullopt;
  auto id = org->find("id");
  if (id == org->end() || !id->is_string()) co_return std::nullopt;
  co_return id->get<std::string>();
}

// What a usable marker says.
struct MarkerContent {
  std::string meeting_id;
  std::string last_seen;
  std::optional<std::string> owner_user_id;
};

// None for anything but an object with a non-empty text "meeting_id", a text "last_seen" and, when present, a
// text "owner_user_id".
std::optional<MarkerContent> parse_marker(std::string_view text) {
  json parsed = json::parse(text, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  auto id = parsed.find("meeting_id");
  auto seen = parsed.find("last_seen");
  if (id == parsed.end() || !id->is_string() || seen == parsed.end() || !seen->is_string()) return std::nullopt;
  MarkerContent marker{id->get<std::string>(), seen->get<std::string>(), std::nullopt};
  if (marker.meeting_id.empty()) return std::nullopt;
  if (auto owner = parsed.find("owner_user_id"); owner != parsed.end()) {
    if (!owner->is_string()) return std::nullopt;
    marker.owner_user_id = owner->get<std::string>();
  }
  return marker;
}

// Whether notes are started for a marker's meeting: the account's preference, then the "notes" feature (a
// failed features request says no).
asio::awaitable<bool> marker_notes(api::ApiClient& client, const RecoveryDeps& deps) {
  if (!deps.notes_after_meeting || !deps.notes_after_meeting()) co_return false;
  auto features = co_await client.get_json("/policy/features");
  if (!features) co_return false;
  co_return feature_available(*features, "notes");
}

// How many lines the service holds for the meeting ("GET /meetings/{id}/segments"). An answer that is not a
// list tells nothing: it is an error, so that a shorter list never goes over one the service may hold.
asio::awaitable<std::expected<std::size_t, api::ApiError>> service_line_count(api::ApiClient& client,
                                                                              const std::string& meeting_id) {
  auto lines = co_await client.get_json("/meetings/" + base::percent_encode_segment(meeting_id) + "/segments");
  if (!lines) co_return std::unexpected(std::move(lines.error()));
  if (!lines->is_array())
    co_return std::unexpected(api::ApiError{"the service's lines of the meeting are not a list", std::nullopt, 0});
  co_return lines->size();
}

// The end the service holds for the meeting ("GET /meetings/{id}"): none while it has none (a meeting no finish
// reached), else the end an earlier finish sent.
asio::awaitable<std::expected<std::optional<std::string>, api::ApiError>> service_end(api::ApiClient& client,
                                                                                     const std::string& meeting_id) {
  auto meeting = co_await client.get_json("/meetings/" + base::percent_encode_segment(meeting_id));
  if (!meeting) co_return std::unexpected(std::move(meeting.error()));
  if (!meeting->is_object()) co_return std::nullopt;
  auto end = meeting->find("ended_at");
  if (end == meeting->end() || !end->is_string() || !base::parse_rfc3339(end->get<std::string>()))
    co_return std::nullopt;
  co_return end->get<std::string>();
}

// `lines` with those of `more` they lack, in the library's order: by start, then id.
std::vector<store::StoredSegment> with_lines(std::vector<store::StoredSegment> lines,
                                             const std::vector<store::StoredSegment>& more) {
  if (more.empty()) return lines;
  std::set<std::string> ids;
  for (const auto& line : lines) ids.insert(line.id);
  for (const auto& line : more)
    if (ids.insert(line.id).second) lines.push_back(line);
  std::stable_sort(lines.begin(), lines.end(), [](const store::StoredSegment& a, const store::StoredSegment& b) {
    return std::tie(a.start_ms, a.id) < std::tie(b.start_ms, b.id);
  });
  return lines;
}

// The meeting's stored lines with the lines its finish record keeps beside them (those the library refused).
// None when the stored lines cannot be read.
std::optional<std::vector<store::StoredSegment>> held_rows(store::Store& library, const std::string& meeting_id,
                                                           const std::optional<FinishedEntry>& record) {
  auto rows = library.meeting_segments(meeting_id);
  if (!rows) {
    if (rows.error().code != store::kPoisonedError)
      base::log::warn(store::log_targets::store, "store: {}", rows.error().text());
    return std::nullopt;
  }
  return with_lines(std::move(*rows), record ? record->unstored : std::vector<store::StoredSegment>{});
}

// How far a take's audio reaches on the recording's clock, in ms: its end, else (cut off) its start and the
// longer of its tracks' audio as the files hold it.
std::int64_t take_reach_ms(const store::PendingRecording& take) {
  if (take.end_ms) return *take.end_ms;
  std::int64_t longest = 0;
  for (const std::optional<std::string>& file : {std::optional<std::string>(take.microphone_file), take.system_file}) {
    if (!file) continue;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(*file, ec);
    if (ec || size <= native::kTakeHeaderBytes) continue;
    const auto samples = static_cast<std::int64_t>((size - native::kTakeHeaderBytes) / sizeof(std::int16_t));
    longest = std::max<std::int64_t>(longest, samples * 1000 / native::kTakeSampleRate);
  }
  return take.start_ms + longest;
}

// The end of a meeting a crash cut off: the latest of its last heartbeat, its last stored line's end and its
// takes' audio, the last two counted from its start.
std::string crash_end(store::Store& library, const store::UnfinishedMeeting& meeting,
                      const std::vector<store::StoredSegment>& rows) {
  const std::optional<base::SystemTime> seen = base::parse_rfc3339(meeting.last_seen_at);
  const std::optional<base::SystemTime> started = base::parse_rfc3339(meeting.started_at);
  if (!seen || !started) return meeting.last_seen_at;
  std::int64_t reach_ms = 0;
  for (const store::StoredSegment& row : rows) reach_ms = std::max(reach_ms, row.end_ms);
  for (const store::PendingRecording& take : library.meeting_recording_rows(meeting.id))
    reach_ms = std::max(reach_ms, take_reach_ms(take));
  const base::SystemTime reached = *started + std::chrono::milliseconds(reach_ms);
  return reached > *seen ? base::format_rfc3339(reached) : meeting.last_seen_at;
}

// A meeting the service now has whole: its row completed with the end sent. When the row cannot be marked, the
// record (`done`) keeps the next attempt from finishing it again.
void settle_finished(store::Store& library, FinishedRecords& finished, const std::string& meeting_id,
                     const FinishedEntry& done) {
  // The lines the library refused before go in first: the row is completed only once it holds every line.
  if (store_unstored_lines(library, meeting_id, done.unstored) &&
      library.mark_meeting_completed(meeting_id, done.ended_at)) {
    finished.remove(meeting_id);
  } else {
    (void)finished.put(meeting_id, done);
  }
}

// What the finish of an unfinished meeting goes from.
struct FinishInput {
  std::string meeting_id;
  std::vector<store::StoredSegment> lines;  // every line known of it
  std::optional<FinishedEntry> record;      // the record a stop or an earlier finish began
  std::string ended_at;                     // without a record: the end to send
  bool notes = false;                       // without a record: whether to start its notes
};

enum class Outcome { finished, refused, failed };

struct FinishOutput {
  Outcome outcome = Outcome::failed;
  std::uint64_t lines_sent = 0;
  bool notes_started = false;
  FinishedEntry done;  // the record of a finished meeting, for its row still to be marked
  std::optional<std::chrono::seconds> retry_after;  // the wait the service asked for when it turned the finish away
};

// Whether the lines go: not when the service keeps a longer list, the one the record says went through, else
// the one the service answers with.
asio::awaitable<std::expected<bool, api::ApiError>> lines_go(api::ApiClient& client, const std::string& meeting_id,
                                                             std::uint64_t held,
                                                             const std::optional<FinishedEntry>& record) {
  if (record && record->sent) co_return held >= record->lines;
  if (held == 0) co_return true;
  BRUNQ_CO_TRY(const std::size_t on_service, co_await service_line_count(client, meeting_id));
  co_return held >= on_service;
}

FinishOutput failed_finish(const std::string& meeting_id, const api::ApiError& error) {
  if (refused(error)) return FinishOutput{.outcome = Outcome::refused};
  base::log::warn(log_targets::unfinished, "meeting {}: couldn't finish it yet: {}", meeting_id, error);
  return FinishOutput{.outcome = Outcome::failed, .retry_after = error.retry_after};
}

// The one finish of a meeting that a crash or a failed stop left open, from its lines and its record. The record
// goes first, as at a stop, and keeps up with each step, so that a finish cut off half-way is completed from it,
// not repeated: with the end it holds, never fewer lines than went through, and its notes started once.
asio::awaitable<FinishOutput> finish_from_record(api::ApiClient& client, FinishedRecords& finished, FinishInput in) {
  const MeetingTranscript transcript = transcript_from_rows(in.lines);
  const std::uint64_t held = transcript.segments.size();
  auto segments = co_await lines_go(client, in.meeting_id, held, in.record);
  if (!segments) co_return failed_finish(in.meeting_id, segments.error());

  FinishedEntry entry =
      in.record ? *in.record : FinishedEntry{.ended_at = in.ended_at, .lines = held, .notes = in.notes};
  if (!in.record) (void)finished.put(in.meeting_id, entry);
  const FinishSteps steps{.segments = *segments,
                          .notes = entry.notes,
                          .before_notes =
                              [&] {
                                entry.notes = false;
                                (void)finished.put(in.meeting_id, entry);
                              },
                          .after_segments =
                              [&] {
                                entry.sent = true;
                                entry.lines = held;
                                (void)finished.put(in.meeting_id, entry);
                              }};
  auto done = co_await finish_meeting_steps(client, in.meeting_id, transcript.segments, entry.ended_at,
                                            transcript.line_speakers, transcript.room_names, steps);
  if (!done) co_return failed_finish(in.meeting_id, done.error());
  co_return FinishOutput{
      .outcome = Outcome::finished,
      .lines_sent = *segments ? held : 0,
      .notes_started = *done,
      .done = FinishedEntry{.ended_at = entry.ended_at,
                            .lines = entry.lines,
                            .notes = false,
                            .done = true,
                            .sent = entry.sent,
                            .unstored = entry.unstored}};
}

// The lines to finish a row's meeting with: its stored lines and those its record keeps. None when they cannot be
// read and the meeting waits for a later launch; no line (with a warning) once they stayed unreadable for
// kUnreadableLaunchLimit launches.
std::optional<std::vector<store::StoredSegment>> lines_to_finish(store::Store& library,
                                                                 const store::UnfinishedMeeting& meeting,
                                                                 const std::optional<FinishedEntry>& record,
                                                                 UnreadableTranscripts& unreadable) {
  if (auto rows = held_rows(library, meeting.id, record)) {
    unreadable.forget(meeting.id);
    return rows;
  }
  // The stop sent its lines already, or keeps those the library refused; an unreadable library adds none.
  if (record) return record->unstored;
  // Finishing without the lines would lose them on the service: only give up on them when they stay unreadable.
  const int launches = unreadable.count_launch(meeting.id);
  if (launches < kUnreadableLaunchLimit) return std::nullopt;
  base::log::warn(log_targets::unfinished, "meeting {}: finishing it without its transcript, unreadable at {} launches",
                  meeting.id, launches);
  return std::vector<store::StoredSegment>{};
}

// The meeting's record (none when it has none); nothing, after a warning, while the records cannot be read.
std::optional<std::optional<FinishedEntry>> finished_record_of(FinishedRecords& finished,
                                                               const std::string& meeting_id) {
  auto record = finished.find(meeting_id);
  if (record) return std::move(*record);
  base::log::warn(log_targets::unfinished, "meeting {}: couldn't finish it yet: its finished record can't be read: {}",
                  meeting_id, record.error().message());
  return std::nullopt;
}

// The marker's meeting to finish now; none when the marker is missing, another user's, the running meeting's, or
// finished by the rows already. A marker that says nothing usable, or whose meeting the rows finished, goes.
std::optional<MarkerContent> marker_to_finish(const RecoveryDeps& deps, const std::set<std::string>& running,
                                              const std::optional<std::string>& user_id,
                                              const std::set<std::string>& finished_ids) {
  if (deps.marker.empty()) return std::nullopt;
  auto text = base::read_file(deps.marker);
  if (!text || !is_utf8(*text)) return std::nullopt;
  auto marker = parse_marker(*text);
  if (!marker) {
    clear_recording_marker(deps.marker);
    return std::nullopt;
  }
  if (running.contains(marker->meeting_id)) return std::nullopt;
  // A marker that names its owner is only this user's to finish; another account's stays for it.
  if (marker->owner_user_id && marker->owner_user_id != user_id) return std::nullopt;
  if (finished_ids.contains(marker->meeting_id)) {
    clear_recording_marker(deps.marker);
    return std::nullopt;
  }
  return marker;
}

// The lines kept beside the marker for `meeting_id`; none (logged) when the file cannot be read now. A file that
// cannot be read at all is set aside for a person to look at, not deleted with the marker, and the meeting is
// finished without it; none when it could not be moved.
std::optional<std::vector<store::StoredSegment>> marker_kept_lines(const std::filesystem::path& marker,
                                                                   const std::string& meeting_id) {
  const auto file = kept_lines_path(marker);
  auto kept = read_kept_lines_file(file);
  if (!kept) {
    base::log::warn(log_targets::unfinished, "meeting {}: couldn't finish it yet: its kept lines can't be read: {}",
                    meeting_id, kept.error().message());
    return std::nullopt;
  }
  if (kept->damaged && !set_aside_damaged_file(file, kKeptLinesSetAsidePrefix, kKeptLinesSetAsideSuffix))
    return std::nullopt;
  if (kept->meeting_id != meeting_id) return std::vector<store::StoredSegment>{};
  return std::move(kept->lines);
}

// Answers true when it finished the marker's meeting on the service: with the lines kept beside the marker and
// those its record keeps; with the record's end and notes, else the marker's last beat and the account's notes.
asio::awaitable<bool> recover_marker(RecoveryDeps& deps, const std::set<std::string>& running,
                                     const std::optional<std::string>& user_id,
                                     const std::set<std::string>& finished_ids) {
  const std::optional<MarkerContent> marker = marker_to_finish(deps, running, user_id, finished_ids);
  if (!marker) co_return false;
  const std::string& id = marker->meeting_id;
  FinishingClaim claim(id);
  if (!claim.held()) co_return false;
  FinishedRecords& finished = deps.finished ? *deps.finished : finished_records();
  const auto record = finished_record_of(finished, id);
  if (!record) co_return false;
  auto settle = [&] {
    clear_recording_marker(deps.marker);
    finished.remove(id);
  };
  if (*record && (*record)->done) {
    settle();
    co_return false;
  }
  auto kept = marker_kept_lines(deps.marker, id);
  if (!kept) co_return false;
  const std::vector<store::StoredSegment> unstored =
      *record ? (*record)->unstored : std::vector<store::StoredSegment>{};
  FinishInput in{.meeting_id = id, .lines = with_lines(std::move(*kept), unstored), .record = *record,
                 .ended_at = marker->last_seen};
  if (!in.record) in.notes = co_await marker_notes(*deps.client, deps);
  const FinishOutput out = co_await finish_from_record(*deps.client, finished, std::move(in));
  if (out.outcome == Outcome::failed) co_return false;
  if (out.outcome == Outcome::finished)
    base::log::info(log_targets::unfinished, "meeting {}: finished after the app stopped mid-meeting (notes: {})", id,
                    out.notes_started);
  settle();
  co_return out.outcome == Outcome::finished;
}

}  // namespace

std::chrono::milliseconds recovery_delay() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::fixed_wait(kRecoveryDelay));
}

int UnreadableTranscripts::count_launch(const std::string& meeting_id) {
  std::lock_guard g(mutex_);
  if (auto it = counted_.find(meeting_id); it != counted_.end()) return it->second;
  auto counts = read_counts(file_);
  int& n = counts[meeting_id];
  ++n;
  write_counts(file_, counts);
  counted_[meeting_id] = n;
  return n;
}

void UnreadableTranscripts::forget(const std::string& meeting_id) {
  std::lock_guard g(mutex_);
  counted_.erase(meeting_id);
  auto counts = read_counts(file_);
  if (counts.erase(meeting_id) == 0) return;
  write_counts(file_, counts);
}

UnreadableTranscripts& unreadable_transcripts() {
  static UnreadableTranscripts counts(base::app_data_dir() / kUnreadableFileName);
  return counts;
}

namespace {

// The end and notes of a meeting without a finished record. A stop that finished the meeting on the service but
// could write neither its row nor its record (a full disk, then a relaunch) leaves it looking cut off; the
// service's end says it was finished: it keeps that end and its notes are not started again. Otherwise the
// library's end, and notes where allowed and there are lines. An error reading the service's end (other than a
// refusal): the failed finish.
asio::awaitable<std::optional<FinishOutput>> end_from_rows(api::ApiClient& client, store::Store& library,
                                                         const store::UnfinishedMeeting& meeting, FinishInput& in) {
  auto finished_end = co_await service_end(client, meeting.id);
  if (!finished_end && !refused(finished_end.error())) co_return failed_finish(meeting.id, finished_end.error());
  if (finished_end && *finished_end) {
    base::log::info(log_targets::unfinished, "meeting {}: finished on the service already (ended {}); its end kept",
                    meeting.id, **finished_end);
    in.ended_at = **finished_end;
    in.notes = false;
  } else {
    in.ended_at = meeting.ended_at ? *meeting.ended_at : crash_end(library, meeting, in.lines);
    in.notes = meeting.notes_allowed && !transcript_from_rows(in.lines).segments.empty();
  }
  co_return std::nullopt;
}

// What the library keeps of a finish that went through or was refused: the row marked, the record gone.
void keep_finish(store::Store& library, FinishedRecords& finished, const std::string& meeting_id,
                 const FinishOutput& out, std::size_t* finished_now) {
  if (out.outcome == Outcome::refused) {
    library.mark_meeting_completed(meeting_id);
    finished.remove(meeting_id);
    return;
  }
  settle_finished(library, finished, meeting_id, out.done);
  if (finished_now) ++*finished_now;
  base::log::info(log_targets::unfinished,
                  "meeting {}: finished after the app stopped mid-meeting ({} lines, notes: {})", meeting_id,
                  out.lines_sent, out.notes_started);
}

}  // namespace

asio::awaitable<bool> finish_unfinished_meeting(api::ApiClient& client, store::Store& library,
                                                const store::UnfinishedMeeting& meeting,
                                                UnreadableTranscripts& unreadable, FinishedRecords& finished,
                                                std::size_t* finished_now,
                                                std::optional<std::chrono::seconds>* retry_after) {
  if (meeting.id.empty()) co_return false;
  FinishingClaim claim(meeting.id);
  if (!claim.held()) co_return false;
  // Finished by another caller after this caller read the row.
  if (library.meeting_completed(meeting.id)) co_return true;
  const auto record = finished_record_of(finished, meeting.id);
  if (!record) co_return false;
  if (*record && (*record)->done) {
    // The service has everything: only the row was left to mark, and the lines the library refused to store.
    settle_finished(library, finished, meeting.id, **record);
    unreadable.forget(meeting.id);
    co_return true;
  }
  std::optional<std::vector<store::StoredSegment>> lines = lines_to_finish(library, meeting, *record, unreadable);
  if (!lines) co_return false;
  FinishInput in{.meeting_id = meeting.id, .lines = std::move(*lines), .record = *record};
  std::optional<FinishOutput> out;
  if (!in.record) out = co_await end_from_rows(client, library, meeting, in);
  if (!out) out = co_await finish_from_record(client, finished, std::move(in));
  if (out->outcome == Outcome::failed) {
    if (retry_after) *retry_after = out->retry_after;
    co_return false;
  }
  unreadable.forget(meeting.id);
  keep_finish(library, finished, meeting.id, *out, finished_now);
  co_return true;
}

asio::awaitable<void> recover_unfinished_meetings(RecoveryDeps deps) {
  Recorder& recorder = *deps.recorder;
  co_await recorder.clock.sleep(deps.delay);
  api::ApiClient& client = *deps.client;
  if (!co_await client.is_signed_in()) co_return;

  // The recording of the moment is left alone; one that is being stopped while the requests below run is the
  // stop's to finish.
  const std::optional<std::string> running_before = co_await current_meeting_id(recorder);
  const std::optional<std::string> organization = co_await organization_id(client);
  const UserIdentity identity = co_await current_user_identity(client);
  // And one started meanwhile, whose row exists already. A start still under way holds the slot until its
  // session is in place, so this waits for it.
  const std::optional<std::string> running = co_await current_meeting_id(recorder);

  std::set<std::string> left_alone;
  for (const auto& id : {running_before, running})
    if (id) left_alone.insert(*id);

  std::set<std::string> finished_ids;
  std::size_t finished_now = 0;
  if (deps.library && identity.user_id) {
    UnreadableTranscripts& unreadable = deps.unreadable ? *deps.unreadable : unreadable_transcripts();
    FinishedRecords& finished = deps.finished ? *deps.finished : finished_records();
    auto rows = deps.library->unfinished_meeting_rows(*identity.user_id, organization, running);
    for (const store::UnfinishedMeeting& row : rows) {
      if (left_alone.contains(row.id)) continue;
      if (co_await finish_unfinished_meeting(client, *deps.library, row, unreadable, finished, &finished_now))
        finished_ids.insert(row.id);
    }
  }
  if (co_await recover_marker(deps, left_alone, identity.user_id, finished_ids)) ++finished_now;
  if (finished_now > 0 && deps.recovered) deps.recovered(finished_now);
}

}  // namespace brunq::recorder

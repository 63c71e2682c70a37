#include "store/store.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "store/schema.h"
#include "store/statement.h"

namespace brunq::store {

namespace {

using Result = std::expected<void, StoreError>;

// --- statements ---------------------------------------------------------------------------------------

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
constexpr std::string_view kEndMeeting = "UPDATE meetings SET ended_at = ?2, last_seen_at = ?2 WHERE id = ?1";
constexpr std::string_view kMeetingCompleted = "UPDATE meetings SET completed_at = ?2 WHERE id = ?1";

constexpr std::string_view kUpsertSegment =
    "INSERT OR REPLACE INTO transcript_segments (id, meeting_id, start_ms, end_ms, text, channel, language, "
    "speaker_name, voice) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kDeleteSegment = "DELETE FROM transcript_segments WHERE id = ?1";
constexpr std::string_view kSegmentSpeaker = "UPDATE transcript_segments SET speaker_name = ?2 WHERE id = ?1";
constexpr std::string_view kVoiceSpeaker =
    "UPDATE transcript_segments SET speaker_name = ?3 WHERE meeting_id = ?1 AND voice = ?2";
constexpr std::string_view kMeetingSegments =
    "SELECT id, start_ms, end_ms, text, channel, language, speaker_name, voice FROM transcript_segments "
    "WHERE meeting_id = ?1 ORDER BY start_ms, id";

constexpr std::string_view kInsertRecording =
    "INSERT OR REPLACE INTO meeting_recordings (id, meeting_id, owner_user_id, start_ms, microphone_file, "
    "system_file) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kRecordingEnded =
    "UPDATE meeting_recordings SET ended = 1, end_ms = ?2, system_file = CASE WHEN ?3 THEN system_file ELSE NULL "
    "END WHERE id = ?1";
constexpr std::string_view kDeleteRecording = "DELETE FROM meeting_recordings WHERE id = ?1";
constexpr std::string_view kMicrophoneUploaded = "UPDATE meeting_recordings SET microphone_uploaded_at = ?2 WHERE id = ?1";
constexpr std::string_view kSystemUploaded = "UPDATE meeting_recordings SET system_uploaded_at = ?2 WHERE id = ?1";
constexpr std::string_view kMixedUploaded = "UPDATE meeting_recordings SET mixed_uploaded_at = ?2 WHERE id = ?1";

constexpr std::string_view kInsertScreenshot =
    "INSERT OR REPLACE INTO meeting_annotations (id, meeting_id, owner_user_id, kind, at_ms, file_path, "
    "created_at) VALUES (?1, ?2, ?3, 'screenshot', ?4, ?5, ?6)";
constexpr std::string_view kScreenshotUploaded =
    "UPDATE meeting_annotations SET uploaded_at = ?2, upload_error = NULL WHERE id = ?1";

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

#define BRUNQ_SCOPE(P, T)                                                                                 \
  "(" P " IS NULL OR NOT EXISTS (SELECT 1 FROM meetings m WHERE m.id = " T ".meeting_id AND m.organization_id " \
  "IS NOT NULL AND m.organization_id != " P "))"

constexpr std::string_view kPendingRecordings =
    "SELECT id, meeting_id, start_ms, end_ms, microphone_file, system_file, ended, microphone_uploaded_at, "
    "system_uploaded_at, mixed_uploaded_at\n"
    "                 FROM meeting_recordings WHERE owner_user_id = ?1 AND (ended = 1 OR ?2) AND (next_upload_at IS "
    "NULL OR next_upload_at <= ?3) AND " BRUNQ_SCOPE("?4", "meeting_recordings");
constexpr std::string_view kPendingScreenshots =
    "SELECT id, meeting_id, at_ms, file_path FROM meeting_annotations\n"
    "                 WHERE owner_user_id = ?1 AND kind = 'screenshot' AND uploaded_at IS NULL AND (next_upload_at IS "
    "NULL OR next_upload_at <= ?2) AND " BRUNQ_SCOPE("?3", "meeting_annotations");
constexpr std::string_view kPendingNotes =
    "SELECT meeting_id, text, revision FROM meeting_notes\n"
    "                 WHERE owner_user_id = ?1 AND text != synced_text AND (next_upload_at IS NULL OR next_upload_at "
    "<= ?2) AND " BRUNQ_SCOPE("?3", "meeting_notes");
#undef BRUNQ_SCOPE
constexpr std::string_view kUnfinishedMeetings =
    "SELECT id, last_seen_at, ended_at, notes_allowed FROM meetings WHERE owner_user_id = ?1 AND completed_at IS "
    "NULL AND id IS NOT ?2\n"
    "                 AND (?3 IS NULL OR organization_id IS NULL OR organization_id = ?3) ORDER BY started_at";

constexpr std::string_view kPutPage =
    "INSERT OR REPLACE INTO page_cache (owner_user_id, organization_id, path, body, saved_at) VALUES (?1, ?2, ?3, "
    "?4, ?5)";
constexpr std::string_view kTrimPages =
    "DELETE FROM page_cache WHERE owner_user_id = ?1 AND rowid NOT IN\n"
    "                   (SELECT rowid FROM page_cache WHERE owner_user_id = ?1 ORDER BY saved_at DESC LIMIT ?2)";
constexpr std::string_view kGetPage =
    "SELECT body FROM page_cache WHERE owner_user_id = ?1 AND organization_id = ?2 AND path = ?3";
constexpr std::string_view kDeletePage =
    "DELETE FROM page_cache WHERE owner_user_id = ?1 AND organization_id = ?2 AND path = ?3";
constexpr std::string_view kClearPages = "DELETE FROM page_cache WHERE owner_user_id = ?1";
constexpr std::string_view kClearAllPages = "DELETE FROM page_cache";

constexpr std::string_view kPurgeSegments = "DELETE FROM transcript_segments WHERE meeting_id = ?1";
constexpr std::string_view kPurgeRecordings = "DELETE FROM meeting_recordings WHERE meeting_id = ?1";
constexpr std::string_view kPurgeAnnotations = "DELETE FROM meeting_annotations WHERE meeting_id = ?1";
constexpr std::string_view kPurgeNotes = "DELETE FROM meeting_notes WHERE meeting_id = ?1";
constexpr std::string_view kPurgeMeeting = "DELETE FROM meetings WHERE id = ?1";
// The id is matched literally: "%" and "_" in it must not widen the match.
constexpr std::string_view kPurgePages = "DELETE FROM page_cache WHERE path LIKE ?1 ESCAPE '\\'";

// --- helpers --------------------------------------------------------------------------------------------

void warn(const StoreError& e) { base::log::warn(kLogTarget, "store: {}", e.text()); }

// Binds the values in order to ?1, ?2, ...
inline Result bind_all(Statement&, int) { return {}; }
template <typename T, typename... Rest>
Result bind_all(Statement& st, int index, T&& value, Rest&&... rest) {
  Result r;
  using V = std::decay_t<T>;
  if constexpr (std::is_same_v<V, bool>)
    r = st.bind_bool(index, value);
  else if constexpr (std::is_integral_v<V>)
    r = st.bind(index, static_cast<std::int64_t>(value));
  else if constexpr (std::is_same_v<V, std::optional<std::string>>)
    r = st.bind(index, value);
  else if constexpr (std::is_same_v<V, std::nullptr_t>)
    r = st.bind_null(index);
  else
    r = st.bind(index, std::string_view(value));
  if (!r) return r;
  return bind_all(st, index + 1, std::forward<Rest>(rest)...);
}

template <typename... Args>
Result execute(Store::Connection& c, std::string_view sql, Args&&... args) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto r = bind_all(*st, 1, std::forward<Args>(args)...); !r) return r;
  return st->run();
}

// A path as UTF-8 text; bytes that are not UTF-8 become U+FFFD, one per undecodable sequence.
std::string path_text(const std::filesystem::path& p) {
  const std::string& in = p.native();
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
      std::uint32_t cp = c & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::optional<std::string> optional_path_text(const std::optional<std::filesystem::path>& p) {
  if (!p) return std::nullopt;
  return path_text(*p);
}

// The first `limit` Unicode scalar values of a UTF-8 text.
std::string first_chars(std::string_view text, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

// Reads every row of a prepared query into records; the first failure drops them all.
template <typename Record, typename ReadRow>
std::expected<std::vector<Record>, StoreError> read_rows(Statement& st, ReadRow read_row) {
  std::vector<Record> out;
  for (;;) {
    auto more = st.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    auto rec = read_row(st);
    if (!rec) return std::unexpected(rec.error());
    out.push_back(std::move(*rec));
  }
}

template <typename T>
std::vector<T> logged_or_empty(std::expected<std::vector<T>, StoreError> r) {
  if (r) return std::move(*r);
  warn(r.error());
  return {};
}

}  // namespace

// --- free functions -------------------------------------------------------------------------------------

std::chrono::seconds upload_backoff(std::int64_t attempts) {
  auto n = std::clamp<std::int64_t>(attempts, 0, 7);
  return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{30} << n, 3600));
}

std::optional<RecoveredSegment> segment_from_row(const StoredSegment& row) {
  SegmentChannel channel;
  if (row.channel == "microphone")
    channel = SegmentChannel::microphone;
  else if (row.channel == "system")
    channel = SegmentChannel::system;
  else if (row.channel == "room")
    channel = SegmentChannel::room;
  else
    return std::nullopt;
  return RecoveredSegment{row.id,
                          row.text,
                          row.language,
                          channel == SegmentChannel::room ? row.voice : std::nullopt,
                          row.start_ms,
                          row.end_ms,
                          channel};
}

std::optional<nlohmann::json> parse_cached_page(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  auto v = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// --- open -----------------------------------------------------------------------------------------------

std::expected<std::shared_ptr<Store>, StoreError> open_store(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                                   SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    StoreError e{rc, fmt::format("{}: {}", raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc), path.string())};
    sqlite3_close_v2(raw);
    return std::unexpected(std::move(e));
  }
  auto conn = std::make_unique<Store::Connection>(raw);
  sqlite3_extended_result_codes(raw, 0);
  sqlite3_busy_timeout(raw, 5000);

  auto exec = [&](const std::string& sql) -> Result {
    char* msg = nullptr;
    int r = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &msg);
    if (r == SQLITE_OK) return {};
    StoreError e{r, msg ? msg : sqlite3_errmsg(raw)};
    sqlite3_free(msg);
    return std::unexpected(std::move(e));
  };

  if (auto r = exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"); !r)
    return std::unexpected(r.error());

  std::int64_t version = 0;
  {
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &st, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(st);
      return std::unexpected(error_of(raw, rc));
    }
    rc = sqlite3_step(st);
    if (rc != SQLITE_ROW) {
      auto e = rc == SQLITE_DONE ? StoreError{SQLITE_DONE, "query returned no rows"} : error_of(raw, rc);
      sqlite3_finalize(st);
      return std::unexpected(std::move(e));
    }
    if (sqlite3_column_type(st, 0) != SQLITE_INTEGER) {
      sqlite3_finalize(st);
      return std::unexpected(StoreError{kConversionError, "invalid column type for user_version"});
    }
    version = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  // A negative version reads as a huge unsigned one: both mean a schema from a newer program.
  if (static_cast<std::uint64_t>(version) > static_cast<std::uint64_t>(kSchemaVersion))
    return std::unexpected(StoreError{kNewerSchemaError, "Query is not read-only"});

  for (size_t i = static_cast<size_t>(version); i < kMigrations.size(); ++i) {
    if (auto r = exec(fmt::format("BEGIN; {} PRAGMA user_version = {}; COMMIT;", kMigrations[i], i + 1)); !r)
      return std::unexpected(r.error());  // closing the connection rolls the open transaction back
  }
  return std::shared_ptr<Store>(new Store(std::move(conn)));
}

// --- Store ----------------------------------------------------------------------------------------------

Store::Store(std::unique_ptr<Connection> conn)
    : clock_([] { return std::chrono::system_clock::now(); }), conn_(std::move(conn)) {}

Store::~Store() = default;

std::string Store::now_text() const { return base::format_rfc3339(clock_()); }

#define BRUNQ_LOCKED_OR_RETURN(guard, ...) \
  auto guard = conn_.lock();               \
  if (!guard) return __VA_ARGS__;

void Store::upsert_meeting(std::string_view id, std::string_view owner_user_id,
                           const std::optional<std::string>& organization_id, std::string_view started_at,
                           std::string_view last_seen_at, bool notes_allowed) {
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, kUpsertMeeting, id, owner_user_id, organization_id, started_at, last_seen_at,
                       notes_allowed);
      !r)
    warn(r.error());
}

void Store::touch_meeting(std::string_view id) {
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, kTouchMeeting, id, now_text()); !r) warn(r.error());
}

void Store::end_meeting(std::string_view id, std::string_view ended_at) {
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, kEndMeeting, id, ended_at); !r) warn(r.error());
}

void Store::mark_meeting_completed(std::string_view id) {
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, kMeetingCompleted, id, now_text()); !r) warn(r.error());
}

void Store::upsert_segment(const SegmentRow& s) {
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, kUpsertSegment, s.id, s.meeting_id, s.start_ms, s.end_ms, s.text, s.channel, s.language,
                       s.speaker_name, s.voice);
      !r)
    warn(r.error());
}

void Store::delete_segment(std::string_view id) {
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, kDeleteSegment, id); !r) warn(r.error());
}

void Store::set_segment_speaker(std::string_view id, const std::optional<std::string>& speaker_name) {
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, kSegmentSpeaker, id, speaker_name); !r) warn(r.error());
}

void Store::set_voice_speaker(std::string_view meeting_id, std::string_view voice, std::string_view speaker_name) {
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, kVoiceSpeaker, meeting_id, voice, speaker_name); !r) warn(r.error());
}

std::expected<std::vector<StoredSegment>, StoreError> Store::meeting_segments(std::string_view meeting_id) {
  BRUNQ_LOCKED_OR_RETURN(g, std::unexpected(StoreError{kPoisonedError, std::string(base::kPoisonedText)}))
  auto st = (**g)->prepare(kMeetingSegments);
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind(1, meeting_id); !r) return std::unexpected(r.error());
  return read_rows<StoredSegment>(*st, [](Statement& s) -> std::expected<StoredSegment, StoreError> {
    StoredSegment out;
    auto id = s.text(0);
    if (!id) return std::unexpected(id.error());
    auto start = s.integer(1);
    if (!start) return std::unexpected(start.error());
    auto end = s.integer(2);
    if (!end) return std::unexpected(end.error());
    auto text = s.text(3);
    if (!text) return std::unexpected(text.error());
    auto channel = s.text(4);
    if (!channel) return std::unexpected(channel.error());
    auto language = s.optional_text(5);
    if (!language) return std::unexpected(language.error());
    auto speaker = s.optional_text(6);
    if (!speaker) return std::unexpected(speaker.error());
    auto voice = s.optional_text(7);
    if (!voice) return std::unexpected(voice.error());
    return StoredSegment{std::move(*id), *start,         *end, std::move(*text), std::move(*channel),
                         std::move(*language), std::move(*speaker), std::move(*voice)};
  });
}

void Store::insert_recording_row(std::string_view id, std::string_view meeting_id, std::string_view owner_user_id,
                                 std::int64_t start_ms, const std::filesystem::path& microphone_file,
                                 const std::optional<std::filesystem::path>& system_file) {
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, kInsertRecording, id, meeting_id, owner_user_id, start_ms, path_text(microphone_file),
                       optional_path_text(system_file));
      !r)
    warn(r.error());
}

void Store::mark_recording_ended(std::string_view id, std::int64_t end_ms, bool keep_system_file) {
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, kRecordingEnded, id, end_ms, keep_system_file); !r) warn(r.error());
}

void Store::mark_track_uploaded(std::string_view id, TakeTrack track) {
  std::string_view sql = track == TakeTrack::microphone ? kMicrophoneUploaded
                         : track == TakeTrack::system   ? kSystemUploaded
                                                        : kMixedUploaded;
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, sql, id, now_text()); !r) warn(r.error());
}

void Store::delete_recording_row(std::string_view id) {
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, kDeleteRecording, id); !r) warn(r.error());
}

void Store::insert_screenshot_row(std::string_view id, std::string_view meeting_id, std::string_view owner_user_id,
                                  std::int64_t at_ms, const std::filesystem::path& file_path) {
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, kInsertScreenshot, id, meeting_id, owner_user_id, at_ms, path_text(file_path),
                       now_text());
      !r)
    warn(r.error());
}

void Store::mark_screenshot_uploaded(std::string_view id) {
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, kScreenshotUploaded, id, now_text()); !r) warn(r.error());
}

void Store::upsert_notes(std::string_view meeting_id, std::string_view owner_user_id, std::string_view text,
                         std::int64_t revision) {
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, kUpsertNotes, meeting_id, owner_user_id, text, revision, now_text()); !r)
    warn(r.error());
}

void Store::mark_notes_synced(std::string_view meeting_id, std::string_view synced_text, std::int64_t revision) {
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, kNotesSynced, meeting_id, synced_text, revision); !r) warn(r.error());
}

void Store::record_upload_failure(UploadKind kind, std::string_view id, std::string_view error) {
  const FailureStatements& sql = kind == UploadKind::recording    ? kRecordingFailure
                                 : kind == UploadKind::screenshot ? kScreenshotFailure
                                                                  : kNoteFailure;
  BRUNQ_LOCKED_OR_RETURN(g)
  auto& c = ***g;
  std::int64_t attempts = 0;
  {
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
  auto next = base::format_rfc3339(clock_() + upload_backoff(attempts));
  if (auto r = execute(c, sql.update, id, next, first_chars(error, 300)); !r) warn(r.error());
}

std::vector<PendingRecording> Store::pending_recording_rows(std::string_view owner_user_id,
                                                            const std::optional<std::string>& organization_id,
                                                            bool include_unended) {
  BRUNQ_LOCKED_OR_RETURN(g, {})
  auto run = [&]() -> std::expected<std::vector<PendingRecording>, StoreError> {
    auto st = (**g)->prepare(kPendingRecordings);
    if (!st) return std::unexpected(st.error());
    if (auto r = bind_all(*st, 1, owner_user_id, include_unended, now_text(), organization_id); !r)
      return std::unexpected(r.error());
    return read_rows<PendingRecording>(*st, [](Statement& s) -> std::expected<PendingRecording, StoreError> {
      PendingRecording p;
      auto id = s.text(0);
      if (!id) return std::unexpected(id.error());
      auto meeting = s.text(1);
      if (!meeting) return std::unexpected(meeting.error());
      auto start = s.integer(2);
      if (!start) return std::unexpected(start.error());
      auto end = s.optional_integer(3);
      if (!end) return std::unexpected(end.error());
      auto mic = s.text(4);
      if (!mic) return std::unexpected(mic.error());
      auto sys = s.optional_text(5);
      if (!sys) return std::unexpected(sys.error());
      auto ended = s.boolean(6);
      if (!ended) return std::unexpected(ended.error());
      p.id = std::move(*id);
      p.meeting_id = std::move(*meeting);
      p.start_ms = *start;
      p.end_ms = *end;
      p.microphone_file = std::move(*mic);
      p.system_file = std::move(*sys);
      p.ended = *ended;
      if (s.lenient_text(7)) p.uploaded_tracks.emplace_back("microphone");
      if (s.lenient_text(8)) p.uploaded_tracks.emplace_back("system");
      if (s.lenient_text(9)) p.uploaded_tracks.emplace_back("mixed");
      return p;
    });
  };
  return logged_or_empty(run());
}

std::vector<PendingScreenshot> Store::pending_screenshot_rows(std::string_view owner_user_id,
                                                              const std::optional<std::string>& organization_id) {
  BRUNQ_LOCKED_OR_RETURN(g, {})
  auto run = [&]() -> std::expected<std::vector<PendingScreenshot>, StoreError> {
    auto st = (**g)->prepare(kPendingScreenshots);
    if (!st) return std::unexpected(st.error());
    if (auto r = bind_all(*st, 1, owner_user_id, now_text(), organization_id); !r) return std::unexpected(r.error());
    return read_rows<PendingScreenshot>(*st, [](Statement& s) -> std::expected<PendingScreenshot, StoreError> {
      auto id = s.text(0);
      if (!id) return std::unexpected(id.error());
      auto meeting = s.text(1);
      if (!meeting) return std::unexpected(meeting.error());
      auto at = s.integer(2);
      if (!at) return std::unexpected(at.error());
      auto file = s.text(3);
      if (!file) return std::unexpected(file.error());
      return PendingScreenshot{std::move(*id), std::move(*meeting), *at, std::move(*file)};
    });
  };
  return logged_or_empty(run());
}

std::vector<PendingNote> Store::pending_note_rows(std::string_view owner_user_id,
                                                  const std::optional<std::string>& organization_id) {
  BRUNQ_LOCKED_OR_RETURN(g, {})
  auto run = [&]() -> std::expected<std::vector<PendingNote>, StoreError> {
    auto st = (**g)->prepare(kPendingNotes);
    if (!st) return std::unexpected(st.error());
    if (auto r = bind_all(*st, 1, owner_user_id, now_text(), organization_id); !r) return std::unexpected(r.error());
    return read_rows<PendingNote>(*st, [](Statement& s) -> std::expected<PendingNote, StoreError> {
      auto meeting = s.text(0);
      if (!meeting) return std::unexpected(meeting.error());
      auto text = s.text(1);
      if (!text) return std::unexpected(text.error());
      auto revision = s.integer(2);
      if (!revision) return std::unexpected(revision.error());
      return PendingNote{std::move(*meeting), std::move(*text), *revision};
    });
  };
  return logged_or_empty(run());
}

std::vector<UnfinishedMeeting> Store::unfinished_meeting_rows(std::string_view owner_user_id,
                                                              const std::optional<std::string>& organization_id,
                                                              const std::optional<std::string>& exclude_meeting_id) {
  BRUNQ_LOCKED_OR_RETURN(g, {})
  auto run = [&]() -> std::expected<std::vector<UnfinishedMeeting>, StoreError> {
    auto st = (**g)->prepare(kUnfinishedMeetings);
    if (!st) return std::unexpected(st.error());
    if (auto r = bind_all(*st, 1, owner_user_id, exclude_meeting_id, organization_id); !r)
      return std::unexpected(r.error());
    return read_rows<UnfinishedMeeting>(*st, [](Statement& s) -> std::expected<UnfinishedMeeting, StoreError> {
      auto id = s.text(0);
      if (!id) return std::unexpected(id.error());
      auto seen = s.text(1);
      if (!seen) return std::unexpected(seen.error());
      auto ended = s.optional_text(2);
      if (!ended) return std::unexpected(ended.error());
      auto notes = s.boolean(3);
      if (!notes) return std::unexpected(notes.error());
      return UnfinishedMeeting{std::move(*id), std::move(*seen), std::move(*ended), *notes};
    });
  };
  return logged_or_empty(run());
}

void Store::put_cached_page(std::string_view owner_user_id, std::string_view organization_id, std::string_view path,
                            std::string_view body) {
  auto now = now_text();  // read before the lock, as the store's order of events has it
  BRUNQ_LOCKED_OR_RETURN(g)
  auto& c = ***g;
  if (auto r = execute(c, kPutPage, owner_user_id, organization_id, path, body, now); !r) return warn(r.error());
  if (auto r = execute(c, kTrimPages, owner_user_id, kCachedPagesPerUser); !r) warn(r.error());
}

std::optional<std::string> Store::get_cached_page(std::string_view owner_user_id, std::string_view organization_id,
                                                  std::string_view path) {
  BRUNQ_LOCKED_OR_RETURN(g, std::nullopt)
  auto run = [&]() -> std::expected<std::optional<std::string>, StoreError> {
    auto st = (**g)->prepare(kGetPage);
    if (!st) return std::unexpected(st.error());
    if (auto r = bind_all(*st, 1, owner_user_id, organization_id, path); !r) return std::unexpected(r.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>();
    auto body = st->text(0);
    if (!body) return std::unexpected(body.error());
    return std::optional<std::string>(std::move(*body));
  };
  auto r = run();
  if (r) return std::move(*r);
  warn(r.error());
  return std::nullopt;
}

void Store::delete_cached_page(std::string_view owner_user_id, std::string_view organization_id,
                               std::string_view path) {
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, kDeletePage, owner_user_id, organization_id, path); !r) warn(r.error());
}

void Store::clear_cached_pages(std::string_view owner_user_id) {
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, kClearPages, owner_user_id); !r) warn(r.error());
}

void Store::clear_all_cached_pages() {
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, kClearAllPages); !r) warn(r.error());
}

void Store::purge_meeting_rows(std::string_view meeting_id) {
  BRUNQ_LOCKED_OR_RETURN(g)
  auto& c = ***g;
  for (auto sql : {kPurgeSegments, kPurgeRecordings, kPurgeAnnotations, kPurgeNotes, kPurgeMeeting}) {
    if (auto r = execute(c, sql, meeting_id); !r) return warn(r.error());
  }
  if (meeting_id.empty()) return;
  std::string pattern = "%";
  for (char ch : meeting_id) {
    if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
    pattern += ch;
  }
  pattern += '%';
  if (auto r = execute(c, kPurgePages, pattern); !r) warn(r.error());
}

#undef BRUNQ_LOCKED_OR_RETURN

}  // namespace brunq::store

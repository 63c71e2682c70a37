// The local library "brunq.sqlite": one SQLite connection behind one poisonable lock.
//
// Every operation locks, runs its statements (prepared once and kept for the life of the connection),
// and unlocks. A poisoned lock turns writes into silent no-ops and queries into empty answers. Library
// errors of the write operations are logged as "store: {}" and otherwise swallowed.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/poisonable.h"
#include "base/time.h"

struct sqlite3;

namespace brunq::store {

// Number of schema migrations; a fully migrated library carries this `user_version`.
inline constexpr std::int64_t kSchemaVersion = 4;
// Rows kept per account in `page_cache`.
inline constexpr std::int64_t kCachedPagesPerUser = 400;

// An error of the library layer; `text()` is what callers log.
struct StoreError {
  int code = 0;  // SQLite result code, or one of the codes below
  std::string message;
  int system_errno = 0;  // the operating system's error behind an I/O failure, when SQLite knows it
  const std::string& text() const { return message; }
};
inline constexpr int kConversionError = -1;  // a column could not be read as the asked type
inline constexpr int kNewerSchemaError = -2;  // `user_version` above ours (or negative)
inline constexpr int kPoisonedError = -3;
// A migration the library's own schema contradicts (a column or table it adds is there already): this build can
// never bring that file up to date.
inline constexpr int kMigrationError = -5;
// Whether the failure may pass, so that the same statement is worth running again later: a full disk, an I/O
// error, a library busy or locked by another connection.
bool may_pass(const StoreError& error);

// Waiting-time before the next try after `attempts` earlier failures: 30 s × 2^attempts, with attempts
// taken between 0 and 7, at most one hour.
std::chrono::seconds upload_backoff(std::int64_t attempts);

// The rows that count failed uploads; each names its table and key column in the code only.
enum class UploadKind { recording, screenshot, note, deletion };
// The tracks of an audio take, each with its upload-time column.
enum class TakeTrack { microphone, system, mixed };

struct PendingRecording {
  std::string id;
  std::string meeting_id;
  std::int64_t start_ms = 0;
  std::optional<std::int64_t> end_ms;
  std::string microphone_file;
  std::optional<std::string> system_file;
  bool ended = false;
  std::vector<std::string> uploaded_tracks;  // "microphone", "system", "mixed", in that order
  bool operator==(const PendingRecording&) const = default;
};

struct PendingScreenshot {
  std::string id;
  std::string meeting_id;
  std::int64_t at_ms = 0;
  std::string file_path;
  bool operator==(const PendingScreenshot&) const = default;
};

struct PendingNote {
  std::string meeting_id;
  std::string text;
  std::int64_t revision = 0;
  bool operator==(const PendingNote&) const = default;
};

struct UnfinishedMeeting {
  std::string id;
  std::string last_seen_at;
  std::optional<std::string> ended_at;
  bool notes_allowed = false;
  std::string started_at;  // the start the lines' and takes' times count from
  bool operator==(const UnfinishedMeeting&) const = default;
};

// One transcript line as stored (a `transcript_segments` row, less its meeting id).
struct StoredSegment {
  std::string id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
  std::string channel;
  std::optional<std::string> language;
  std::optional<std::string> speaker_name;
  std::optional<std::string> voice;
  bool operator==(const StoredSegment&) const = default;
};

// A meeting recorded on this computer, as a list of them shows it.
struct KeptMeeting {
  std::string id;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::int64_t line_count = 0;  // its transcript lines in the library
  bool operator==(const KeptMeeting&) const = default;
};

// A stored page body as JSON; none when absent or not one valid JSON document.
std::optional<nlohmann::json> parse_cached_page(const std::optional<std::string>& body);

class Store;
// Opens (creating when missing) the library at `path` and migrates it to the current schema. `busy_wait` is how
// long a statement waits for another connection's lock before it answers SQLITE_BUSY.
// `known_version` is the newest schema this build reads: a library above it (written by a newer build) is
// refused with kNewerSchemaError before anything is written to it.
inline constexpr std::chrono::milliseconds kBusyWait{5000};
std::expected<std::shared_ptr<Store>, StoreError> open_store(const std::filesystem::path& path,
                                                             std::chrono::milliseconds busy_wait = kBusyWait,
                                                             std::int64_t known_version = kSchemaVersion);

class Store {
 public:
  using Clock = std::function<base::SystemTime()>;

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // --- meetings (recorder, meeting commands) ---
  // Creates the meeting's row, or resets an existing one to these values and no end; its transcript stays.
  // Each of these answers whether its statement ran (false: refused, or the lock is broken; the error is logged).
  bool upsert_meeting(std::string_view id, std::string_view owner_user_id,
                      const std::optional<std::string>& organization_id, std::string_view started_at,
                      std::string_view last_seen_at, bool notes_allowed);
  void touch_meeting(std::string_view id);  // last_seen_at = now
  bool end_meeting(std::string_view id, std::string_view ended_at);
  // completed_at = now; with `ended_at`, the end sent to the service is written in the same statement.
  bool mark_meeting_completed(std::string_view id, const std::optional<std::string>& ended_at = std::nullopt);
  // The owner's meetings in the library with their line counts, the latest start first, at most `limit`; none
  // when they cannot be read.
  std::vector<KeptMeeting> kept_meetings(std::string_view owner_user_id, std::int64_t limit);
  // Whether the meeting's row is marked completed; false also when it cannot be told.
  bool meeting_completed(std::string_view id);

  // --- transcript lines ---
  // Each logs a failure and also answers it, so that a caller can run the statement again when it may pass.
  std::expected<void, StoreError> upsert_segment(std::string_view meeting_id, const StoredSegment& segment);
  std::expected<void, StoreError> delete_segment(std::string_view id);
  void set_segment_speaker(std::string_view id, const std::optional<std::string>& speaker_name);
  void set_voice_speaker(std::string_view meeting_id, std::string_view voice, std::string_view speaker_name);
  // The meeting's lines by start, then id. Fails with the first row that cannot be read (or the poisoned
  // lock's error), so a caller never finishes a meeting from half its transcript.
  std::expected<std::vector<StoredSegment>, StoreError> meeting_segments(std::string_view meeting_id);

  // --- audio takes ---
  // Each answers whether the row was written (the insert) or exactly one row was changed (the end).
  bool insert_recording_row(std::string_view id, std::string_view meeting_id, std::string_view owner_user_id,
                            std::int64_t start_ms, const std::filesystem::path& microphone_file,
                            const std::optional<std::filesystem::path>& system_file);
  bool mark_recording_ended(std::string_view id, std::int64_t end_ms, bool keep_system_file);
  void mark_track_uploaded(std::string_view id, TakeTrack track);
  bool delete_recording_row(std::string_view id);  // whether the statement ran

  // --- screenshots ---
  // False when the row was not written (the failure is logged).
  bool insert_screenshot_row(std::string_view id, std::string_view meeting_id, std::string_view owner_user_id,
                             std::int64_t at_ms, const std::filesystem::path& file_path);
  void mark_screenshot_uploaded(std::string_view id);

  // --- notebooks ---
  void upsert_notes(std::string_view meeting_id, std::string_view owner_user_id, std::string_view text,
                    std::int64_t revision);
  void mark_notes_synced(std::string_view meeting_id, std::string_view synced_text, std::int64_t revision);

  // --- deletions the service has not confirmed (a discarded meeting) ---
  // Remembers the deletion of the meeting for its owner, due at once; false when it could not be written.
  bool add_meeting_deletion(std::string_view meeting_id, std::string_view owner_user_id);
  // The owner's deletions that are due, oldest try first.
  std::vector<std::string> pending_meeting_deletions(std::string_view owner_user_id);
  void remove_meeting_deletion(std::string_view meeting_id);

  // One failed upload: counts the attempt and pushes the next try back (upload_backoff), at least `at_least` from
  // now when the service asked for a wait.
  void record_upload_failure(UploadKind kind, std::string_view id, std::string_view error,
                             std::optional<std::chrono::seconds> at_least = std::nullopt);

  // --- pending work and recovery (empty on a poisoned lock or any error) ---
  std::vector<PendingRecording> pending_recording_rows(std::string_view owner_user_id,
                                                       const std::optional<std::string>& organization_id,
                                                       bool include_unended);
  std::vector<PendingScreenshot> pending_screenshot_rows(std::string_view owner_user_id,
                                                         const std::optional<std::string>& organization_id);
  std::vector<PendingNote> pending_note_rows(std::string_view owner_user_id,
                                             const std::optional<std::string>& organization_id);
  // Every take row of the owner, whatever is left to send of it or when.
  std::vector<PendingRecording> owner_recording_rows(std::string_view owner_user_id);
  // Every take row of the meeting, likewise.
  std::vector<PendingRecording> meeting_recording_rows(std::string_view meeting_id);
  // Oldest start first.
  std::vector<UnfinishedMeeting> unfinished_meeting_rows(std::string_view owner_user_id,
                                                         const std::optional<std::string>& organization_id,
                                                         const std::optional<std::string>& exclude_meeting_id);

  // --- page cache ---
  // Stores the answer and trims the account to its newest kCachedPagesPerUser rows.
  void put_cached_page(std::string_view owner_user_id, std::string_view organization_id, std::string_view path,
                       std::string_view body);
  std::optional<std::string> get_cached_page(std::string_view owner_user_id, std::string_view organization_id,
                                             std::string_view path);
  void delete_cached_page(std::string_view owner_user_id, std::string_view organization_id, std::string_view path);
  // Signing out: every row of one account.
  void clear_cached_pages(std::string_view owner_user_id);
  // A change of the shown language: every row of every account.
  void clear_all_cached_pages();

  // The library part of a meeting purge: its transcript, takes, screenshots, notebook and meeting rows,
  // then the cached pages whose path contains the id. Stops at the first failing statement.
  // An empty id deletes no cached page (it would match every path).
  void purge_meeting_rows(std::string_view meeting_id);

  // --- damage ---
  // A finding of damage from outside the connection (quick_check_library): as a statement answered with
  // the corruption code, it is logged once, leaves the marker for the next start, and stops every write.
  void mark_damaged(const StoreError& finding);
  bool damaged() const;

  // --- the file under the program ---
  // True when the file at the library's path is no longer the one this connection has open: removed, renamed
  // or replaced while the program runs. What is written from then on reaches no file anyone opens again. False
  // on a broken lock.
  bool file_moved();

  // Tests: a fixed clock, and a lock broken as by a failed holder.
  void set_clock_for_tests(Clock clock) { clock_ = std::move(clock); }
  void poison_for_tests() { conn_.poison(); }
  // Runs SQL text on the connection under its lock, as a bench does to put writes between BEGIN and COMMIT.
  // False when the lock is poisoned or the text fails.
  bool execute_for_tests(std::string_view sql);

  struct Connection;

 private:
  friend std::expected<std::shared_ptr<Store>, StoreError> open_store(const std::filesystem::path& path,
                                                                      std::chrono::milliseconds busy_wait,
                                                                      std::int64_t known_version);
  explicit Store(std::unique_ptr<Connection> conn);
  std::string now_text() const;

  Clock clock_;
  const std::atomic<bool>* damaged_;  // the connection's flag; lives as long as the connection
  base::Poisonable<std::unique_ptr<Connection>> conn_;
};

}  // namespace brunq::store

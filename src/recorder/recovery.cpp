#include "recorder/recovery.h"

#include <nlohmann/json.hpp>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "api/api_client.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/test_settings.h"
#include "base/time.h"
#include "recorder/accessors.h"
#include "recorder/end_recording.h"
#include "recorder/finish_meeting.h"
#include "recorder/finished_record.h"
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

std::mutex& finishing_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& finishing_ids() {
  static std::set<std::string> ids;
  return ids;
}

// The meeting's stored transcript; none when it cannot be read (a broken lock says nothing, a failing
// statement or row is logged).
std::optional<MeetingTranscript> stored_transcript(store::Store& library, const std::string& meeting_id) {
  auto rows = library.meeting_segments(meeting_id);
  if (!rows) {
    if (rows.error().code != store::kPoisonedError)
      base::log::warn(store::log_targets::store, "store: {}", rows.error().text());
    return std::nullopt;
  }
  return transcript_from_rows(*rows);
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

// Answers true when it finished the marker's meeting on the service.
asio::awaitable<bool> recover_marker(RecoveryDeps& deps, const std::set<std::string>& running,
                                     const std::optional<std::string>& user_id,
                                     const std::set<std::string>& finished_ids) {
  if (deps.marker.empty()) co_return false;
  auto text = base::read_file(deps.marker);
  if (!text || !is_utf8(*text)) co_return false;
  auto marker = parse_marker(*text);
  if (!marker) {
    clear_recording_marker(deps.marker);
    co_return false;
  }
  if (running.contains(marker->meeting_id)) co_return false;
  // A marker that names its owner is only this user's to finish; another account's stays for it.
  if (marker->owner_user_id && marker->owner_user_id != user_id) co_return false;
  if (finished_ids.contains(marker->meeting_id)) {
    clear_recording_marker(deps.marker);
    co_return false;
  }
  FinishingClaim claim(marker->meeting_id);
  if (!claim.held()) co_return false;
  // A stop that got as far as telling the service left its record: its end and its notes stand.
  FinishedRecords& finished = deps.finished ? *deps.finished : finished_records();
  const std::optional<FinishedEntry> record = finished.find(marker->meeting_id);
  auto settle = [&] {
    clear_recording_marker(deps.marker);
    finished.remove(marker->meeting_id);
  };
  if (record && record->done) {
    settle();
    co_return false;
  }

  api::ApiClient& client = *deps.client;
  const std::string path = "/meetings/" + base::percent_encode_segment(marker->meeting_id);
  json times = {{"ended_at", record ? record->ended_at : marker->last_seen}, {"processed_at", base::now_rfc3339()}};
  auto updated = co_await client.patch_json(path, std::move(times));
  if (updated) {
    bool notes = false;
    if (record) {
      notes = record->notes;
      if (notes) (void)finished.put(marker->meeting_id, FinishedEntry{record->ended_at, record->lines, false, false});
    } else {
      notes = co_await marker_notes(client, deps);
    }
    if (notes) (void)co_await client.post_json(path + "/note/generate/start", json::object());
    base::log::info(log_targets::unfinished, "meeting {}: finished after the app stopped mid-meeting (notes: {})",
                    marker->meeting_id, notes);
    settle();
    co_return true;
  } else if (refused(updated.error())) {
    settle();
  } else {
    base::log::warn(log_targets::unfinished, "meeting {}: couldn't finish it yet: {}", marker->meeting_id,
                    updated.error());
  }
  co_return false;
}

// What a finish of an unfinished meeting sends. With a finished record: the end the stop sent, the lines only
// when the library holds at least as many as the stop sent (the service keeps the last list it got), and the
// notes only when the stop had not asked for them yet. Without one: the row's end, else its last heartbeat,
// every stored line, and the notes when allowed.
struct FinishPlan {
  std::string ended_at;
  FinishSteps steps;
};

FinishPlan plan_finish(const store::UnfinishedMeeting& meeting, const std::optional<FinishedEntry>& record,
                       const MeetingTranscript& transcript, FinishedRecords& finished) {
  if (!record) {
    return FinishPlan{meeting.ended_at.value_or(meeting.last_seen_at),
                      FinishSteps{.segments = true,
                                  .notes = meeting.notes_allowed && !transcript.segments.empty(),
                                  .before_notes = {}}};
  }
  FinishedEntry asked = *record;
  asked.notes = false;
  return FinishPlan{record->ended_at,
                    FinishSteps{.segments = transcript.segments.size() >= record->lines,
                                .notes = record->notes,
                                .before_notes = [&finished, id = meeting.id, asked] { (void)finished.put(id, asked); }}};
}

// A meeting the service now has whole: its row completed with the end sent. When the row cannot be marked, the
// record (`done`) keeps the next launch from finishing it again.
void settle_finished(store::Store& library, FinishedRecords& finished, const std::string& meeting_id,
                     const FinishedEntry& done) {
  if (library.mark_meeting_completed(meeting_id, done.ended_at)) {
    finished.remove(meeting_id);
  } else {
    (void)finished.put(meeting_id, done);
  }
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

FinishingClaim::FinishingClaim(std::string meeting_id) : meeting_id_(std::move(meeting_id)) {
  std::lock_guard g(finishing_mutex());
  held_ = finishing_ids().insert(meeting_id_).second;
}

FinishingClaim::~FinishingClaim() {
  if (!held_) return;
  std::lock_guard g(finishing_mutex());
  finishing_ids().erase(meeting_id_);
}

asio::awaitable<bool> finish_unfinished_meeting(api::ApiClient& client, store::Store& library,
                                                const store::UnfinishedMeeting& meeting,
                                                UnreadableTranscripts& unreadable, FinishedRecords& finished,
                                                std::size_t* finished_now) {
  if (meeting.id.empty()) co_return false;
  FinishingClaim claim(meeting.id);
  if (!claim.held()) co_return false;

  const std::optional<FinishedEntry> record = finished.find(meeting.id);
  if (record && record->done) {
    // The service has everything: only the row was left to mark.
    if (library.mark_meeting_completed(meeting.id, record->ended_at)) finished.remove(meeting.id);
    unreadable.forget(meeting.id);
    co_return true;
  }
  std::optional<MeetingTranscript> transcript = stored_transcript(library, meeting.id);
  if (transcript) {
    unreadable.forget(meeting.id);
  } else if (record) {
    // The stop sent its lines already; an unreadable library adds none.
    transcript.emplace();
  } else {
    // Finishing without the lines would lose them on the service: try again at a later launch, and only
    // give up on them when they stay unreadable.
    const int launches = unreadable.count_launch(meeting.id);
    if (launches < kUnreadableLaunchLimit) co_return false;
    base::log::warn(log_targets::unfinished,
                    "meeting {}: finishing it without its transcript, unreadable at {} launches", meeting.id, launches);
    transcript.emplace();
  }

  const FinishPlan plan = plan_finish(meeting, record, *transcript, finished);
  auto done = co_await finish_meeting_steps(client, meeting.id, transcript->segments, plan.ended_at,
                                            transcript->line_speakers, transcript->room_names, plan.steps);
  if (done) {
    const std::uint64_t sent = plan.steps.segments ? transcript->segments.size() : 0;
    settle_finished(library, finished, meeting.id, FinishedEntry{plan.ended_at, sent, false, true});
    unreadable.forget(meeting.id);
    if (finished_now) ++*finished_now;
    base::log::info(log_targets::unfinished,
                    "meeting {}: finished after the app stopped mid-meeting ({} lines, notes: {})", meeting.id, sent,
                    *done);
    co_return true;
  }
  if (refused(done.error())) {
    library.mark_meeting_completed(meeting.id);
    finished.remove(meeting.id);
    unreadable.forget(meeting.id);
    co_return true;
  }
  base::log::warn(log_targets::unfinished, "meeting {}: couldn't finish it yet: {}", meeting.id, done.error());
  co_return false;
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

/*
 * Answers the pages' questions about the running recording and lists the meetings kept on this
 * computer. The recording queries await the recorder's accessors and turn what they return into
 * JSON, using null or an empty list when nothing runs. The meeting list comes from the local
 * library instead, with each entry filled in from the cached copy of its page. The command
 * handlers at the end only pass the recorder or the state to these functions and wrap the result.
 */
#include "commands/recording_status.h"

#include "core/app_state.h"
#include "core/command_registry.h"
#include "recorder/accessors.h"
#include "recorder/kept_lines.h"
#include "recorder/recorder.h"
#include "recorder/transcript_actions.h"
#include "recorder/unfinished.h"
#include "store/store.h"

namespace brunq::commands {

namespace asio = boost::asio;
using nlohmann::ordered_json;

asio::awaitable<ordered_json> recording_status(recorder::Recorder& recorder) {
  // This read comes first because it decides whether there is anything to report. The meeting id
  // and the elapsed time come from this one read; the other values are fetched one after another,
  // not as a single snapshot.
  auto elapsed = co_await recorder::current_meeting_elapsed(recorder);
  if (!elapsed) co_return ordered_json(nullptr);
  const bool voice_note = co_await recorder::recording_is_voice_note(recorder);
  const bool paused = recorder.paused->load();
  const bool muted = recorder.muted->load();
  const bool recording_audio = co_await recorder::audio_take_active(recorder);
  const bool in_person = recorder.in_person->load();
  const auto lost = co_await recorder::current_lost_devices(recorder);
  ordered_json status;
  status["meeting_id"] = elapsed->meeting_id;
  status["voice_note"] = voice_note;
  status["elapsed_ms"] = elapsed->elapsed_ms;
  status["paused"] = paused;
  status["muted"] = muted;
  status["recording_audio"] = recording_audio;
  status["in_person"] = in_person;
  // Made an object explicitly: a default JSON value is null, and with no lost device the loop
  // would leave it so instead of {}.
  ordered_json lost_devices = ordered_json::object();
  for (const auto& [channel, device] : lost)
    lost_devices[std::string(transcription::channel_name(channel))] = device.empty() ? ordered_json(nullptr) : ordered_json(device);
  status["lost_devices"] = std::move(lost_devices);
  co_return status;
}

asio::awaitable<ordered_json> live_transcript(recorder::Recorder& recorder) {
  ordered_json lines = ordered_json::array();
  auto running = co_await recorder::current_meeting_library(recorder);
  if (!running) co_return lines;
  // A recording without a library (none opened, or its file went from under the program) keeps its lines beside
  // the marker; those are the lines so far then.
  std::vector<store::StoredSegment> rows;
  // The kept lines are looked up by meeting id and come before the library. With no such lines, or
  // an empty set, the library is asked; with no library either, `rows` stays empty and the answer
  // is [].
  auto kept = recorder::read_kept_lines(recorder::kept_lines_path(recorder::recording_marker_path()),
                                        running->meeting_id);
  if (kept && !kept->empty()) {
    rows = std::move(*kept);
  } else if (running->store) {
    auto stored = running->store->meeting_segments(running->meeting_id);
    // A failed library read gives the empty list rather than an error.
    if (!stored) co_return lines;
    rows = std::move(*stored);
  }
  // Both sources give the same row type, so a page gets the same shape wherever the lines came
  // from.
  for (const auto& row : rows) lines.push_back(ordered_json(recorder::stored_line_event(row)));
  co_return lines;
}

namespace {

// What the cached copy of the meeting's page ("/meetings/<id>") tells of it: its title (unless untitled) and its
// kind; nothing when no copy is kept.
void add_cached_page(store::Store& library, const std::string& owner, const std::string& workspace,
                     ordered_json& meeting) {
  // The id must already be in `meeting`, since it forms the cache key: id "m1" is looked up as
  // "/meetings/m1".
  auto page = store::parse_cached_page(
      library.get_cached_page(owner, workspace, "/meetings/" + meeting["id"].get<std::string>()));
  if (!page || !page->is_object()) return;
  const auto data = page->find("data");
  if (data == page->end() || !data->is_object()) return;
  const auto title = data->find("title");
  // A missing, non-text or empty title, or a page marked untitled, leaves the null that the caller
  // has put there.
  if (title != data->end() && title->is_string() && !title->get<std::string>().empty() &&
      !data->value("untitled", false)) {
    meeting["title"] = title->get<std::string>();
  }
  // The kind is taken on its own, so an untitled meeting still gets one.
  if (const auto kind = data->find("kind"); kind != data->end() && kind->is_string()) meeting["kind"] = *kind;
}

}  // namespace

ordered_json local_meetings(core::AppState& state) {
  // The limit is handed to the library query, so the list is not cut afterwards.
  constexpr std::int64_t kListed = 200;
  ordered_json list = ordered_json::array();
  auto library = state.local_store();
  auto user = core::active_user_id(state);
  if (!library || !user) return list;
  // Having no current organization is not a reason to stop: the cached pages are then looked up
  // under an empty workspace name.
  const std::string workspace = core::current_organization_id(state).value_or("");
  // The loop takes each meeting by mutable reference so that its strings can be moved out instead
  // of copied.
  for (auto& kept : library->kept_meetings(*user, kListed)) {
    ordered_json meeting;
    meeting["id"] = std::move(kept.id);
    meeting["started_at"] = std::move(kept.started_at);
    meeting["ended_at"] = kept.ended_at ? ordered_json(std::move(*kept.ended_at)) : ordered_json(nullptr);
    meeting["line_count"] = kept.line_count;
    // Both keys are set before the cached page is read. They are then present in each entry, and
    // as this JSON type keeps insertion order, they hold the same place whether or not a page is
    // found.
    meeting["title"] = nullptr;
    meeting["kind"] = nullptr;
    add_cached_page(*library, *user, workspace, meeting);
    list.push_back(std::move(meeting));
  }
  return list;
}

void register_recording_status_commands(core::CommandRegistry& registry) {
  using core::CommandResult;
  using core::CommandCall;
  // The handlers here use call.state, and the recorder handlers also its recorder, without a
  // check, so these must be set when a command runs.
  registry.add_async({.name = "is_recording", .state = true}, [](CommandCall call) -> asio::awaitable<CommandResult> {
    co_return CommandResult(co_await recorder::recording_active(*call.state->recorder));
  });
  registry.add_async({.name = "current_meeting", .state = true},
                     [](CommandCall call) -> asio::awaitable<CommandResult> {
                       auto id = co_await recorder::current_meeting_id(*call.state->recorder);
                       // Null stands for no running meeting, which a page can tell from an id
                       // without handling an error.
                       co_return CommandResult(id ? ordered_json(*id) : ordered_json(nullptr));
                     });
  registry.add_async({.name = "recording_status", .state = true},
                     [](CommandCall call) -> asio::awaitable<CommandResult> {
                       co_return CommandResult(co_await recording_status(*call.state->recorder));
                     });
  // This one is synchronous because local_meetings awaits nothing, unlike the recorder reads
  // around it.
  registry.add_sync({.name = "local_meetings", .state = true},
                    [](CommandCall& call) -> CommandResult { return CommandResult(local_meetings(*call.state)); });
  registry.add_async({.name = "live_transcript", .state = true},
                     [](CommandCall call) -> asio::awaitable<CommandResult> {
                       co_return CommandResult(co_await live_transcript(*call.state->recorder));
                     });
}

}  // namespace brunq::commands

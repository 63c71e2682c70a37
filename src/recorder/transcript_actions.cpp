/*
 * Turns a batch of decided transcript steps into their effects: events for the interface, row
 * changes for the library and records for the live queue. Persisted and deleted lines become row
 * changes, which go to the library or, without one, to the kept lines. A change refused for a
 * passing reason waits in the context's `unwritten` queue, and each new batch first tries to empty
 * that queue, so that changes land in the order they were made. When the library's file has moved
 * away, the context is switched to the kept lines, and what was waiting is replayed there.
 */
#include "recorder/transcript_actions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "host/event_sink.h"
#include "store/store.h"

namespace brunq::recorder {

namespace {

// The library keeps milliseconds as signed 64-bit integers: a saturated position stays the largest value
// instead of wrapping to a negative one.
std::int64_t library_ms(std::uint64_t ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Without the limit the largest unsigned value, 18446744073709551615, would be stored as -1;
  // with it, it becomes 9223372036854775807.
  return static_cast<std::int64_t>(std::min(ms, kMax));
}

// NaN and the infinities have no JSON number, so the value itself is made null here rather than
// left to the writing of the text.
nlohmann::json seconds_json(double seconds) {
  return std::isfinite(seconds) ? nlohmann::json(seconds) : nlohmann::json(nullptr);
}

// Id → speaker from every Show that carries both; a later Show of the same id wins.
std::map<std::string, std::string> shown_speakers(const std::vector<TranscriptAction>& actions) {
  std::map<std::string, std::string> speakers;
  for (const auto& action : actions) {
    const auto* show = std::get_if<ShowAction>(&action);
    if (show && show->id && show->speaker) speakers[*show->id] = *show->speaker;
  }
  return speakers;
}

// "Speaker " and the label without its leading "s" characters.
std::string default_room_name(std::string_view voice) {
  // A label that is empty or all "s" has no such position; `substr` would throw on npos, so the
  // name is then "Speaker " with nothing after it.
  const auto digits = voice.find_first_not_of('s');
  return "Speaker " + std::string(digits == std::string_view::npos ? std::string_view{} : voice.substr(digits));
}

std::string voice_name(const TranscriptContext& context, const std::string& voice) {
  return context.room_speakers ? room_speaker_name(*context.room_speakers, voice) : default_room_name(voice);
}

void show(const TranscriptContext& context, const ShowAction& action, const std::optional<std::string>& voice) {
  std::optional<std::string> speaker = action.speaker;
  std::optional<std::string> shown_voice;
  // A room line takes the voice's name in place of any speaker the action carries. On other
  // channels the voice is left out of the event, even when the batch has one.
  if (action.channel == ChannelKind::Room && voice) {
    speaker = voice_name(context, *voice);
    shown_voice = voice;
  }
  const nlohmann::json payload = transcript_event(action, speaker, shown_voice);
  if (context.events) context.events->emit(kTranscriptEvent, payload);
}

// Runs one change; false when the library refused it for a reason that may pass (a full disk), so that it is
// worth running again. Any other failure is logged by the library and given up.
bool run_change(const TranscriptContext& context, const RowChange& change) {
  // Callers make sure that the library or the kept lines exist. The kept lines report no refusal,
  // so a change given to them always counts as done.
  if (!context.store) {
    context.kept->change(change.id, change.row);
    return true;
  }
  auto done = change.row ? context.store->upsert_segment(context.meeting_id, *change.row)
                         : context.store->delete_segment(change.id);
  // A lasting failure also answers true: otherwise that change would stay at the head of the
  // waiting queue and hold back those behind it.
  return done || !store::may_pass(done.error());
}

// Runs the change now, unless older refused changes wait: it then waits behind them, so that the library
// sees every line's changes in the order they were made.
void change_row(const TranscriptContext& context, RowChange change) {
  // Example: a line's write was refused and the line is then deleted. Were the delete run at once,
  // the later retry of the write would bring the row back.
  if (context.unwritten && !context.unwritten->empty()) {
    context.unwritten->push_back(std::move(change));
    return;
  }
  if (!run_change(context, change) && context.unwritten) context.unwritten->push_back(std::move(change));
}

void persist(const TranscriptContext& context, const PersistAction& action, const std::optional<std::string>& voice,
             const std::map<std::string, std::string>& speakers, LiveQueue& live_queue) {
  SegmentRecord record = segment_record_from_line(action.line);
  if (record.channel == ChannelKind::Room) {
    record.voice = voice;
    if (voice && context.voices) {
      // With a broken lock only this note of the voice is skipped; the row and the live queue
      // still get the line.
      if (auto held = context.voices->lock()) (**held)[record.id] = *voice;
    }
  }
  if (context.store || context.kept) {
    std::optional<std::string> speaker;
    // The speaker from a Show in the same batch goes first; the voice's name serves only when no
    // Show gave one. With neither, the row has no speaker.
    if (auto it = speakers.find(record.id); it != speakers.end()) {
      speaker = it->second;
    } else if (record.voice) {
      speaker = voice_name(context, *record.voice);
    }
    // The fields are copied, not moved, because the whole record is still needed for the live
    // queue below.
    change_row(context, RowChange{record.id, store::StoredSegment{
                                                 .id = record.id,
                                                 .start_ms = library_ms(record.start_ms),
                                                 .end_ms = library_ms(record.end_ms),
                                                 .text = record.text,
                                                 .channel = std::string(transcription::channel_name(record.channel)),
                                                 .language = record.language,
                                                 .speaker_name = std::move(speaker),
                                                 .voice = record.voice,
                                             }});
  }
  // The line joins the queue even when its row was refused or there is nowhere to store it: the
  // live transcript does not depend on the library.
  live_queue.push_back(std::move(record));
}

void remove(const TranscriptContext& context, const DeleteAction& action, LiveQueue& live_queue,
            RemovedIds& removed_ids) {
  if (context.store || context.kept) change_row(context, RowChange{action.id, std::nullopt});
  const auto withdrawn = std::erase_if(live_queue, [&](const SegmentRecord& r) { return r.id == action.id; });
  // A record still queued was never taken by the service, so erasing it is enough. Nothing erased
  // means it has already left the queue, and the id must be passed on.
  if (withdrawn == 0) removed_ids.push_back(action.id);
}

}  // namespace

std::string room_speaker_name(RoomSpeakers& room_speakers, std::string_view voice) {
  if (auto names = room_speakers.lock()) {
    if (auto it = (**names).find(std::string(voice)); it != (**names).end()) return it->second;
  }
  return default_room_name(voice);
}

namespace {

// A "brunq://transcript" payload; nlohmann::json keeps its keys in a std::map: written in byte order of the key.
nlohmann::json line_event(const std::optional<std::string>& id, const std::optional<std::string>& speaker,
                          std::string_view channel, const std::string& text, double start, double end, bool is_final,
                          const std::optional<std::string>& voice) {
  nlohmann::json j = nlohmann::json::object();
  if (id) j["id"] = *id;
  if (speaker) j["speaker"] = *speaker;
  j["channel"] = channel;
  j["text"] = text;
  j["start"] = seconds_json(start);
  j["end"] = seconds_json(end);
  j["is_final"] = is_final;
  if (voice) j["voice"] = *voice;
  return j;
}

}  // namespace

nlohmann::json transcript_event(const ShowAction& show, const std::optional<std::string>& speaker,
                                const std::optional<std::string>& voice) {
  return line_event(show.id, speaker, transcription::channel_name(show.channel), show.text, show.start, show.end,
                    show.is_final, voice);
}

nlohmann::json stored_line_event(const store::StoredSegment& row) {
  // Rows hold whole milliseconds and events seconds: 1500 becomes 1.5.
  return line_event(row.id, row.speaker_name, row.channel, row.text, static_cast<double>(row.start_ms) / 1000.0,
                    static_cast<double>(row.end_ms) / 1000.0, /*is_final=*/true, row.voice);
}

bool write_unwritten_rows(const TranscriptContext& context) {
  if (!context.unwritten) return true;
  UnwrittenRows& unwritten = *context.unwritten;
  // With neither library nor kept lines the loop does not run, and the answer is false while
  // changes wait.
  while (!unwritten.empty() && (context.store || context.kept)) {
    // A change leaves the queue only after it ran, so a refused one keeps its place at the front
    // for the next try.
    if (!run_change(context, unwritten.front())) return false;
    unwritten.pop_front();
  }
  return unwritten.empty();
}

bool keep_lines_of_a_moved_library(TranscriptContext& context, const std::vector<TranscriptLine>& history) {
  if (!context.store || !context.kept || !context.store->file_moved()) return false;
  // The connection still reads the file it has open.
  auto rows = context.store->meeting_segments(context.meeting_id);
  // When even the open file can't be read, the rows are rebuilt from the history, without speaker
  // names or voices.
  if (!rows) {
    rows.emplace();
    for (const TranscriptLine& line : history) {
      const SegmentRecord record = segment_record_from_line(line);
      rows->push_back(store::StoredSegment{.id = record.id,
                                           .start_ms = library_ms(record.start_ms),
                                           .end_ms = library_ms(record.end_ms),
                                           .text = record.text,
                                           .channel = std::string(transcription::channel_name(record.channel)),
                                           .language = record.language,
                                           .speaker_name = std::nullopt,
                                           .voice = std::nullopt});
    }
  }
  context.kept->seed(std::move(*rows));
  // The library must be let go before the waiting changes run, since `run_change` prefers it while
  // it is set. The rows are seeded earlier still, so that a waiting delete or newer text applies
  // on top of them.
  context.store.reset();
  (void)write_unwritten_rows(context);
  return true;
}

void apply_transcript_actions(const TranscriptContext& context, std::vector<TranscriptAction> actions,
                              const std::optional<std::string>& voice, LiveQueue& live_queue,
                              RemovedIds& removed_ids) {
  // Changes refused before go first, now that the library may take them again.
  (void)write_unwritten_rows(context);
  // Gathered over the whole batch beforehand, so that a Persist finds its speaker even when the
  // Show comes after it.
  const auto speakers = shown_speakers(actions);
  for (const auto& action : actions) {
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, ShowAction>) {
            show(context, a, voice);
          } else if constexpr (std::is_same_v<A, RetractAction>) {
            // A retracted line only disappears from the interface; rows and queues stay as they
            // are.
            if (context.events) context.events->emit(kTranscriptRemoveEvent, nlohmann::json{{"id", a.id}});
          } else if constexpr (std::is_same_v<A, PersistAction>) {
            persist(context, a, voice, speakers, live_queue);
          } else {
            // This branch takes whatever is left, as a DeleteAction; a further kind of action
            // needs its own branch above.
            remove(context, a, live_queue, removed_ids);
          }
        },
        action);
  }
}

}  // namespace brunq::recorder

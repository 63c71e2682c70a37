// Carrying out the steps the session task decided for its transcript lines: the interface events
// "brunq://transcript" and "brunq://transcript-remove", the recording's `transcript_segments` rows, and the
// queue of lines the service's live transcript has still to receive.
#pragma once

#include <nlohmann/json.hpp>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/poisonable.h"
#include "recorder/kept_lines.h"
#include "recorder/recorder.h"
#include "recorder/transcript_lines.h"
#include "store/store.h"

namespace brunq::host {
class EventSink;
}

namespace brunq::recorder {

inline constexpr std::string_view kTranscriptEvent = "brunq://transcript";
inline constexpr std::string_view kTranscriptRemoveEvent = "brunq://transcript-remove";

// Line id to the room voice label it was stored with; read at the end of the recording for the result.
using LineVoices = base::Poisonable<std::map<std::string, std::string>>;

// Stored lines not yet taken by the service's live transcript, oldest first.
using LiveQueue = std::deque<SegmentRecord>;
// Ids of lines deleted after their record had already been pushed, oldest first.
using RemovedIds = std::deque<std::string>;

// A row change the library refused for a reason that may pass (a full disk): the line's row written, or (none)
// deleted.
struct RowChange {
  std::string id;
  std::optional<store::StoredSegment> row;
};
// Row changes still to reach the library, oldest first; run again in order until the library takes them.
using UnwrittenRows = std::deque<RowChange>;

// What the session task's actions run against.
struct TranscriptContext {
  std::shared_ptr<RoomSpeakers> room_speakers;  // shared with the command that names room voices
  std::shared_ptr<host::EventSink> events;
  std::shared_ptr<LineVoices> voices;
  std::shared_ptr<store::Store> store;  // none: no row is written, events and queue are the same
  // Without a library: where the rows go instead, so that a crash loses none; none: nowhere.
  std::shared_ptr<KeptLines> kept;
  std::string meeting_id;
  // Row changes the library refused so far; none: such a change is given up.
  std::shared_ptr<UnwrittenRows> unwritten = std::make_shared<UnwrittenRows>();
};

// The name shown and stored for a room voice: the name given to exactly that label, else "Speaker " and the
// label without its leading "s" characters ("s12" gives "Speaker 12"). A broken lock gives the default.
std::string room_speaker_name(RoomSpeakers& room_speakers, std::string_view voice);

// The "brunq://transcript" payload of a Show: keys in byte order; "id", "speaker" and "voice" left out when
// none; "start" and "end" null when not finite.
nlohmann::json transcript_event(const ShowAction& show, const std::optional<std::string>& speaker,
                                const std::optional<std::string>& voice);
// The same payload for a line the library (or the kept lines) holds: a final with its id, speaker and voice.
nlohmann::json stored_line_event(const store::StoredSegment& row);

// Carries out the actions in order. `voice` is the room voice label of the segment the actions came from
// (none for a tick or the end of the recording). Persisted lines join the live queue; a deleted line leaves
// it, or, when it had already been pushed, its id joins `removed_ids`.
void apply_transcript_actions(const TranscriptContext& context, std::vector<TranscriptAction> actions,
                              const std::optional<std::string>& voice, LiveQueue& live_queue,
                              RemovedIds& removed_ids);

// Runs the row changes the library refused before, in order, stopping at the first it refuses again; true
// when none is left.
bool write_unwritten_rows(const TranscriptContext& context);

// When the library's file went from under the program (store::Store::file_moved): the rows it held for the
// meeting, else the lines of `history`, become the kept lines, the changes it refused follow them, and the
// context lets go of the library. True when it did.
bool keep_lines_of_a_moved_library(TranscriptContext& context, const std::vector<TranscriptLine>& history);

}  // namespace brunq::recorder

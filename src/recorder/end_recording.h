// Ending a running recording: the session leaves the slot, its parts wind down in order, and its final
// transcript is collected — from the session task, or, when that task failed or was late, from the lines the
// library holds.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_error.h"
#include "base/runtime.h"
#include "recorder/finish_meeting.h"
#include "recorder/finishing_claim.h"
#include "recorder/take.h"
#include "recorder/recorder.h"
#include "store/store.h"

namespace brunq::recorder {

inline constexpr std::string_view kNotRecordingText = "not recording";
inline constexpr std::chrono::seconds kSessionResultLimit{25};

// A meeting's transcript as finish_meeting takes it.
struct MeetingTranscript {
  std::vector<SegmentRecord> segments;
  SpeakerNames line_speakers;  // System line id → attributed participant
  SpeakerNames room_names;     // room voice → the name the user gave it
  bool operator==(const MeetingTranscript&) const = default;
};

// The transcript of stored lines, in their order: lines of an unknown channel are left out, only room lines
// keep their voice, System lines with a speaker name give `line_speakers`, and room lines whose name is not
// their voice's default name ("Speaker " and the label without its leading 's') give `room_names` (a later
// line of a voice wins).
MeetingTranscript transcript_from_rows(const std::vector<store::StoredSegment>& rows);
// The other way: each line as the library stores it, with the speaker name of its System line or its room
// voice (the voice's given name, else its default name).
std::vector<store::StoredSegment> rows_from_transcript(const MeetingTranscript& transcript);
// The meeting's stored lines as a transcript; none (after a warning) when they cannot be read.
std::optional<MeetingTranscript> library_transcript(store::Store& store, std::string_view meeting_id);

// What an ended recording leaves for finishing its meeting.
struct EndedRecording {
  std::string meeting_id;
  // The meeting's end: its start plus the time that passed to the stop on the boot-time clock.
  std::string ended_at;
  bool notes_allowed = false;
  std::shared_ptr<store::Store> store;  // none: the recording wrote no rows
  MeetingTranscript transcript;
  bool from_session = false;  // the session task delivered the transcript in time
  std::optional<FinishedTake> take;  // the audio take that was running, when it was kept
  // The meeting's finishing claim, taken while the session was still in the slot: no other caller finishes
  // the meeting while the stop does.
  std::shared_ptr<FinishingClaim> claim;
};

// The end of a meeting that started at `started_at` (wall time), with the clock's boot time at `started_boot`:
// the start plus the boot time passed since, so that a wall-clock step during the meeting (a correction, the
// user setting the clock) moves no end; a suspend counts. A wall clock that moved more than 2 s apart from the
// time that passed is logged.
base::SystemTime meeting_end(base::TaskClock& clock, std::string_view meeting_id, base::SystemTime started_at,
                             base::TaskClock::Duration started_boot);

// Ends the running audio take (finish_take), then takes the session out ("not recording" when there is none), reads its end (meeting_end),
// stops the key renewal and the speakers watcher, stops the captures in order (on the blocking pool) and waits
// at most `limit` for the session task's transcript. Without it in time, the session and stream tasks are
// cancelled and the transcript is rebuilt from the library's lines when the recording has a library, else it is
// empty. The room voices' names the user gave during the recording are added either way.
boost::asio::awaitable<std::expected<EndedRecording, api::ApiError>> end_recording(
    Recorder& recorder, base::Runtime& runtime, base::TaskClock::Duration limit = kSessionResultLimit);

// Takes the running recording out of the slot and tears it down without finishing it: its tasks are cancelled
// (not awaited), its threads told to stop, its captures stopped in order (on the blocking pool), whatever take
// writers are left dropped, and the session dropped once its audio bridge has ended. The recording's meeting
// id; none (and nothing done) when nothing was recording.
boost::asio::awaitable<std::optional<std::string>> discard_session(Recorder& recorder, base::Runtime& runtime);

// Discards the running recording: the same up to the captures (its take ended too, so that no writer of it is
// left for the next recording), then the session and stream tasks are cancelled. False when nothing was
// recording.
boost::asio::awaitable<bool> abort_recording(Recorder& recorder, base::Runtime& runtime);

}  // namespace brunq::recorder

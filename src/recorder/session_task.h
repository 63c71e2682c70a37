// The session task: the one consumer of what a recording's transcription streams produce. It decides which
// lines are shown, held back, stored and pushed live, suppresses microphone echoes of the loudspeakers, names
// the speakers of system-audio lines, reports stream usage and failures, answers push-now requests, and at the
// end returns the recording's transcript.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/task_clock.h"
#include "recorder/kept_lines.h"
#include "recorder/recorder.h"
#include "recorder/speaker_watcher.h"
#include "recorder/transcript_lines.h"
#include "transcription/stream_messages.h"
#include "transcription/stream_task.h"

namespace brunq::api {
class ApiClient;
}
namespace brunq::host {
class EventSink;
}
namespace brunq::store {
class Store;
}

namespace brunq::recorder {

inline constexpr std::string_view kTranscriptSpeakerEvent = "brunq://transcript-speaker";
inline constexpr std::string_view kRecordingProblemEvent = "brunq://recording-problem";
// Emits kRecordingProblemEvent for a channel: {"channel", "message"}, and "take": true when it is the channel's
// saved audio that stopped rather than its transcript.
void emit_recording_problem(const host::EventSink& events, ChannelKind channel, std::string_view message,
                            bool take = false);
// Emits kRecordingProblemEvent for a channel whose capture device went away: {"channel", "message", "lost": true,
// "device": its name, or null when `device` is empty}.
void emit_device_lost(const host::EventSink& events, ChannelKind channel, std::string_view message,
                      std::string_view device);
// Emits `event` with the channel alone: {"channel"}.
void emit_channel_event(const host::EventSink& events, std::string_view event, ChannelKind channel);
// true when live lines of a channel have stopped arriving while it hears speech; false once every such channel
// has had an answer with text again.
inline constexpr std::string_view kLiveStalledEvent = "brunq://live-stalled";

// How long speech may go unanswered before live lines count as stalled (15 s), and how often that is looked at
// (1 s); a twentieth of each in a test run that shortens its fixed waits.
base::TaskClock::Duration live_stall_limit();
base::TaskClock::Duration live_stall_check();

// The task's fixed waits. Production uses these values; tests shrink them.
struct SessionTimings {
  base::TaskClock::Duration tick = std::chrono::seconds(5);  // held lines released, live transcript pushed
  double hold = 15.0;  // seconds a held microphone line waits for the system channel to settle
  base::TaskClock::Duration stall_limit = live_stall_limit();
  base::TaskClock::Duration stall_check = live_stall_check();
};

// What start_recording hands the task; the task owns all of it from then on.
struct SessionInputs {
  std::string meeting_id;
  std::string endpoint_slug;
  std::optional<std::string> account_name;  // the signed-in user's display name
  SharedTimeline timeline = std::make_shared<base::Poisonable<native::speakers::SpeakerTimeline>>();
  std::shared_ptr<host::EventSink> events;
  std::shared_ptr<api::ApiClient> client;
  base::Receiver<transcription::SessionEvent> session_events;
  base::Receiver<SyncReply> sync_requests;
  std::shared_ptr<RoomSpeakers> room_speakers = std::make_shared<RoomSpeakers>();
  std::shared_ptr<store::Store> store;  // none: nothing is written, everything else is the same
  // Where the lines go without a library (none, or its file gone from under the program); none: nowhere.
  std::shared_ptr<KeptLines> kept_lines;
  // Each stream task's count of speech blocks, by channel; a channel without one is not looked at for stalls.
  std::map<ChannelKind, transcription::SpeechCounter> speech;
  SessionTimings timings;
};

// Shows the line as final, persists it and appends it to the history's lines.
void accept_line(TranscriptHistory& history, TranscriptLine line, std::vector<TranscriptAction>& actions);

// Decides the held lines held for at least `hold` seconds at `now` (every one when now is +inf), in held
// order: an echo of the accepted system lines is dropped, any other is accepted with the id it was held with.
std::vector<TranscriptAction> release_held_lines(TranscriptHistory& history, double now, double hold = 15.0);

// What one segment does to the history and the interface, before speaker attribution: the shown, held,
// accepted, retracted and released lines. `now` is the task's clock, for lines that are held.
std::vector<TranscriptAction> segment_actions(TranscriptHistory& history, const transcription::TranscriptSegment& segment,
                                              double now);

// The task body. Runs until the session-event channel closes, then decides every held line, ends a live push
// still under way (no further one is made: the stop sends the whole transcript), names the System lines' final
// speakers and returns the transcript. Cancelled, it ends
// where it waits, without any of that and without a result. Times are read on `clock`.
boost::asio::awaitable<SessionResult> run_session(SessionInputs inputs, base::TaskClock& clock);

}  // namespace brunq::recorder

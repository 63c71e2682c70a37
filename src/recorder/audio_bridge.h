// The audio bridge: the one thread that fans captured audio out while a recording runs. For each chunk of the
// capture channel it reports the microphone level, folds to mono (zeros while silenced), and hands the chunk to
// its source's timeline (recorder::SourceTimeline), which places it by where it was captured: converted from the
// rate the device really delivers, after the silence of a gap, or left out when it stands for time already given.
// What the timeline gives goes at 48000 Hz to the running take's track and at 16000 Hz to that source's
// transcription stream, waiting while the stream's channel is full. Sources are never mixed. Each wake-up takes
// everything the captures handed over meanwhile. A take's track that cannot be written (a full disk) is tried
// again once a second; the time it missed goes in as silence once it can be, so that it too stays on the
// recording's time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/task_clock.h"
#include "native/audio_chunk.h"
#include "recorder/take_tracks.h"

namespace brunq::host {
class EventSink;
}

namespace brunq::recorder {

inline constexpr std::string_view kMicLevelEvent = "brunq://mic-level";
// A track of the take whose writes had failed (told by "brunq://recording-problem" with "take": true) is written
// again: {"channel": "microphone" | "system"}.
inline constexpr std::string_view kTakeSavedAgainEvent = "brunq://take-saved-again";
inline constexpr std::uint32_t kStreamSampleRate = 16000;

// A block of 16000 Hz mono float samples for a transcription stream.
using StreamBlock = std::vector<float>;
// One transcribed source and the sending side of its stream's bounded audio channel.
using StreamFeed = std::pair<native::AudioSource, base::Sender<StreamBlock>>;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// Everything the bridge holds until it ends; moved into the thread.
struct AudioBridgeInputs {
  native::ChunkReceiver capture;
  std::vector<StreamFeed> feeds;  // in the session's channel order
  SharedFlag paused;
  SharedFlag muted;
  SharedFlag in_person;
  std::shared_ptr<host::EventSink> events;
  SharedTakeTracks take_tracks;
  // The monotonic clock the audio clocks, reports and level pacing read; empty: the steady clock.
  std::function<base::TaskClock::Monotonic()> now;
  // Dropped once the bridge has ended and let go of everything above, so that its receiver sees the channel
  // close then. May be empty.
  base::Sender<std::monostate> ended;
  // A stream's blocks wait in the bridge until they hold at least this many samples, then go in one send (the
  // rest at the end); 0 sends each hand-over's blocks at once. The provider is sent whole frames of audio, so
  // blocks gathered up to one frame reach it no later than a frame would have waited for them anyway.
  std::size_t stream_batch_samples = 0;
  // The boot time (suspends included) beside it, which tells a suspend; empty: the real one when `now` is empty,
  // else no suspend is told.
  std::function<base::TaskClock::Duration()> boot_time;
};

// The thread body. Returns when the capture channel has closed and been drained. A stream whose channel is gone
// gets nothing more; the takes and the other stream go on. Its sends block: never run it on a thread of the
// async runtime. Never throws.
void audio_clock_thread(AudioBridgeInputs inputs);

// Runs audio_clock_thread on a detached thread named "brunq-audio-bridge"; false when the system refused the
// thread.
bool start_audio_bridge(AudioBridgeInputs inputs);

}  // namespace brunq::recorder

// The recorder's state: at most one running recording (`RecordingSession`) in an async-locked slot, beside the
// switches that outlive a recording and are read by the recording's threads.
//
// Lock order: the session slot first, then any plain mutex reached through it (the library's connection,
// `room_speakers`). No plain mutex is held across an await.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/async_mutex.h"
#include "base/channel.h"
#include "base/poisonable.h"
#include "base/runtime.h"
#include "base/task_clock.h"
#include "base/task_result.h"
#include "native/capture_handle.h"
#include "recorder/speaker_watcher.h"
#include "recorder/take_tracks.h"
#include "recorder/transcript_lines.h"
#include "transcription/channel_kind.h"
#include "transcription/stream_settings.h"

namespace brunq::store {
class Store;
}

namespace brunq::recorder {

using transcription::ChannelKind;

// The audio take being recorded: its id (also its library row's), its WAV files, and where in the recording
// it starts.
struct AudioTake {
  std::string id;
  std::filesystem::path microphone_file;
  std::optional<std::filesystem::path> system_file;  // none when the recording has no system audio
  std::uint64_t start_ms = 0;
};

// Names the user gave to voices of an in-person recording: voice label ("s1") to speaker name.
using RoomSpeakers = base::Poisonable<std::map<std::string, std::string>>;

// The capture devices of the running recording that the pages were told are lost and not yet told back, by
// channel: the device's name, empty when unknown. Written from the capture threads, read by the pages' queries.
class LostDevices {
 public:
  void lost(ChannelKind channel, std::string device) {
    std::lock_guard lock(mutex_);
    lost_[channel] = std::move(device);
  }
  void back(ChannelKind channel) {
    std::lock_guard lock(mutex_);
    lost_.erase(channel);
  }
  std::map<ChannelKind, std::string> now() const {
    std::lock_guard lock(mutex_);
    return lost_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<ChannelKind, std::string> lost_;
};

// A request to push the live transcript now; the session task answers on the reply sender when done.
using SyncReply = base::Sender<std::monostate>;

// The recording's final transcript, as its session task returns it.
struct SessionResult {
  std::vector<SegmentRecord> segments;            // every accepted line in order; room lines with their voice
  std::map<std::string, std::string> speakers;  // System line id → final speaker
  bool operator==(const SessionResult&) const = default;
};

// Everything the running recording owns. Made whole by start_recording, taken out whole by stop_meeting and
// discard_recording.
struct RecordingSession {
  std::string meeting_id;                    // the service's id of the meeting
  std::optional<std::string> owner_user_id;  // none when the user could not be read at the start
  bool voice_note = false;
  bool notes_allowed = false;  // notes are generated when the meeting ends
  base::TaskClock::Monotonic started;  // on the recorder's clock; elapsed times, take positions and speaker
                                       // times count from here
  // The meeting's start as sent to the service and the library, and the recorder clock's boot time read with
  // it: the end is the start plus the boot time that passed, whatever the wall clock did meanwhile.
  base::SystemTime started_at{};
  base::TaskClock::Duration started_boot{};
  std::vector<ChannelKind> channels;           // Microphone, then System when system audio is captured
  std::vector<native::CaptureHandle> captures;  // in the order of `channels`
  // Closes once the audio bridge thread has ended and let go of the streams' senders; empty when none ran.
  base::Receiver<std::monostate> bridge_ended;
  std::optional<AudioTake> take;
  std::vector<base::TaskHandle> stream_tasks;  // one per entry of `channels`, in that order
  // The writer of the streams' settings cell, shared with the key renewal.
  std::shared_ptr<transcription::StreamSettingsWriter> settings;
  std::shared_ptr<RoomSpeakers> room_speakers = std::make_shared<RoomSpeakers>();
  std::shared_ptr<LostDevices> lost_devices = std::make_shared<LostDevices>();
  base::TaskResult<SessionResult> session_task;  // the recording's transcript once its streams have ended
  base::TaskHandle key_renewal_task;
  SharedTimeline timeline = std::make_shared<base::Poisonable<native::speakers::SpeakerTimeline>>();
  std::shared_ptr<std::atomic<bool>> speakers_stop = std::make_shared<std::atomic<bool>>(false);
  base::Sender<SyncReply> sync_requests;  // the session task holds the receiver
  // The local library, only when one is open and the owner is known; none: nothing of this recording is
  // written to the library.
  std::shared_ptr<store::Store> store;
};

// The optional running session behind an async mutex: a reader waits while a start holds it, so nobody sees a
// half-built session.
class SessionSlot {
 public:
  class Guard {
   public:
    std::optional<RecordingSession>& operator*() const { return *value_; }
    std::optional<RecordingSession>* operator->() const { return value_; }

   private:
    friend class SessionSlot;
    Guard(base::AsyncMutex::Lock lock, std::optional<RecordingSession>* value)
        : lock_(std::move(lock)), value_(value) {}
    base::AsyncMutex::Lock lock_;
    std::optional<RecordingSession>* value_;
  };

  // Waits for the slot (first come, first served). A cancelled wait throws operation_aborted.
  boost::asio::awaitable<Guard> lock();
  // How many wait for the slot now.
  std::size_t waiting() const { return mutex_.waiting(); }

 private:
  base::AsyncMutex mutex_;
  std::optional<RecordingSession> value_;
};

// The takes whose library row a stop could not mark ended (a full disk refused it). The background uploads
// take these rows on every pass, not only at a launch, so that such a take is ended on its files and sent once
// there is room. Thread-safe.
class UnendedTakes {
 public:
  void add(const std::string& take_id) {
    std::lock_guard g(mutex_);
    ids_.insert(take_id);
  }
  bool contains(const std::string& take_id) const {
    std::lock_guard g(mutex_);
    return ids_.contains(take_id);
  }
  bool empty() const {
    std::lock_guard g(mutex_);
    return ids_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> ids_;
};

// One per application state, for the whole run.
struct Recorder {
  explicit Recorder(base::TaskClock& clock) : clock(clock) {}

  // The clock the recording's times are read on (the runtime's); it outlives the recorder's tasks.
  base::TaskClock& clock;
  // The switches, written by commands and read by the audio bridge and the key renewal without a lock.
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> muted = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> in_person = std::make_shared<std::atomic<bool>>(false);
  SessionSlot session;
  // The running take's writers, shared with the audio bridge. Taken after `session` when both are needed;
  // held only to move tracks in or out, or by the bridge to write one chunk.
  SharedTakeTracks take_tracks = std::make_shared<base::Poisonable<TakeTracks>>();
  std::shared_ptr<UnendedTakes> unended_takes = std::make_shared<UnendedTakes>();
};

}  // namespace brunq::recorder

// Starting a recording: with the session slot held throughout, checks that the service allows recording,
// starts the captures, gets a transcription session, creates the meeting on the service and in the library,
// and starts the recording's parts (key renewal, one transcription stream per channel, the audio bridge, the
// speakers watcher and the session task), then stores the new session.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_error.h"
#include "base/runtime.h"
#include "native/audio_capture.h"
#include "recorder/audio_bridge.h"
#include "recorder/recorder.h"
#include "recorder/recording_error.h"
#include "recorder/session_task.h"
#include "recorder/speaker_watcher.h"
#include "recorder/start_formats.h"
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

inline constexpr std::string_view kAlreadyRecordingText = "already recording";
inline constexpr std::string_view kBridgeThreadText = "audio bridge thread";
inline constexpr std::string_view kUpdateInstallingText = "an update is being installed";

// A lost device is told as its channel's kRecordingProblemEvent with "lost": true and "device" (its name, or null
// when unknown); its return is told as kDeviceBackEvent {"channel"} once it has stayed back for kDeviceSettle.
inline constexpr std::string_view kDeviceBackEvent = "brunq://device-back";
inline constexpr std::chrono::seconds kDeviceSettle{4};

// What the user asked for, as start_meeting settled it.
struct StartRequest {
  std::optional<std::string> title;
  std::optional<std::string> microphone;  // none: the default input
  std::optional<std::string> folder_id;
  std::optional<std::string> series_uid;
  bool notes_after_meeting = false;  // the account's preference
  bool voice_note = false;
};

// What the start runs against.
struct StartDeps {
  base::Runtime* runtime = nullptr;  // tasks, the blocking pool and the clock
  std::shared_ptr<host::EventSink> events;
  std::shared_ptr<api::ApiClient> client;
  std::shared_ptr<store::Store> store;  // none: no library open
  // Where a recording without a library keeps its lines ("recording-lines.json" beside the marker); empty:
  // nowhere.
  std::filesystem::path kept_lines;
  std::shared_ptr<native::AudioCapture> capture;
  // How the desktop is read for the speakers watcher; none: the recording runs without speaker detection.
  std::optional<SpeakerWatcherDeps> speakers;
  // Starts the audio bridge thread; empty: start_audio_bridge.
  std::function<bool(AudioBridgeInputs)> start_bridge;
  // The connect task of each provider stream; empty: transcription::run_stream_connection.
  transcription::ConnectFunction connect;
  SessionTimings session_timings;
  // Read once the session slot is held; true refuses the start with kUpdateInstallingText. An install that
  // sets its flag and then asks whether a recording runs either sees this start's session or makes it refuse.
  std::function<bool()> installing_update;
};

struct StartResult {
  std::string meeting_id;
  std::optional<std::string> system_audio_error;  // why system audio is not captured, when its start failed
  std::optional<native::SystemAudioMode> system_audio_mode;
  bool holds_library = false;  // the session writes to the library (it has one, knows the owner, and the row went in)
  std::optional<std::string> owner_user_id;  // the session's owner; none when GET "/state" gave no user
  bool operator==(const StartResult&) const = default;
};

// The stream timings of a recording's transcription streams.
transcription::StreamTimings recording_stream_timings();

// GET "/state": the signed-in user's id and display name; both none when the request fails.
boost::asio::awaitable<UserIdentity> current_user_identity(api::ApiClient& client);

// Starts a recording; on failure nothing it started is left running and the slot stays empty. The error says
// whether the service refused (its error carried), a device or the audio thread failed, or the recorder's state
// refused (already recording, an update being installed).
boost::asio::awaitable<std::expected<StartResult, RecordingError>> start_recording(Recorder& recorder,
                                                                                   StartDeps deps,
                                                                                   StartRequest request);

}  // namespace brunq::recorder

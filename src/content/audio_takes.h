// Audio takes: full-quality WAV recordings of parts of the running meeting, one file per captured source in the
// meeting's folder under "recordings", started and stopped by `toggle_audio_recording`. A take is tracked by
// its library row or, when the recording writes no rows, by a take record beside its files. A stopped take is
// handed to the take upload.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "api/api_error.h"

namespace brunq::base {
class Runtime;
}
namespace brunq::core {
class AppState;
class CommandRegistry;
}  // namespace brunq::core
namespace brunq::host {
class EventSink;
}

namespace brunq::content {

inline constexpr std::string_view kAudioRecordingEvent = "brunq://audio-recording";

// What a take's start and stop run against.
struct TakeContext {
  std::shared_ptr<core::AppState> state;
  base::Runtime* runtime = nullptr;  // the uploads' tasks and blocking pool
  std::shared_ptr<host::EventSink> events;
  std::filesystem::path data_dir;  // the application data folder
};

// True while a recording runs with a take in it.
boost::asio::awaitable<bool> is_recording_audio(core::AppState& state);

// Stops the running take (answer false, whatever became of it) or starts one (answer true). A start fails with
// "no_meeting" when nothing is recorded, and with "record_failed" when the take's folder, files, record or
// tracks cannot be set up; nothing is then left running and no event is sent.
boost::asio::awaitable<std::expected<bool, api::ApiError>> toggle_audio_recording(TakeContext context);

void register_take_commands(core::CommandRegistry& registry);

}  // namespace brunq::content

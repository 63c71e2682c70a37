// What commands and background tasks ask the recorder: each accessor waits for the session slot (so it waits
// while a start holds it), copies what it needs, releases the slot and answers. None changes anything.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/task_clock.h"
#include "recorder/recorder.h"

namespace brunq::recorder {

struct MeetingElapsed {
  std::string meeting_id;
  std::uint64_t elapsed_ms = 0;
  bool operator==(const MeetingElapsed&) const = default;
};

boost::asio::awaitable<bool> recording_active(Recorder& recorder);
boost::asio::awaitable<std::optional<std::string>> current_meeting_id(Recorder& recorder);
// The meeting id and the whole milliseconds since the session started, on the recorder's clock.
boost::asio::awaitable<std::optional<MeetingElapsed>> current_meeting_elapsed(Recorder& recorder);
// None while idle, and also for a session whose owner is unknown.
boost::asio::awaitable<std::optional<std::string>> current_owner_user_id(Recorder& recorder);
boost::asio::awaitable<bool> recording_is_voice_note(Recorder& recorder);
boost::asio::awaitable<bool> audio_take_active(Recorder& recorder);
// The running audio take's id; none without one.
boost::asio::awaitable<std::optional<std::string>> current_take_id(Recorder& recorder);

// The running recording's lost capture devices (LostDevices::now); none while idle.
boost::asio::awaitable<std::map<ChannelKind, std::string>> current_lost_devices(Recorder& recorder);

// The running meeting's id and its library (null when nothing of the recording is written to one); none while idle.
struct MeetingLibrary {
  std::string meeting_id;
  std::shared_ptr<store::Store> store;
};
boost::asio::awaitable<std::optional<MeetingLibrary>> current_meeting_library(Recorder& recorder);

// Whole milliseconds from `started` to `now`, truncated; 0 when `now` is earlier.
std::uint64_t elapsed_ms(base::TaskClock::Monotonic started, base::TaskClock::Monotonic now);

}  // namespace brunq::recorder

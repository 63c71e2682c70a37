// The "recorder" control: the recorder's own start and stop, below the commands. A start runs the program's
// recorder start (with its unfinished record); a stop ends the recording and completes the meeting as a stop
// of the meeting does. Both answer once they are done.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>

#include "api/api_error.h"
#include "app/headless_driver.h"
#include "commands/start_meeting.h"
#include "commands/stop_meeting.h"
#include "core/app_state.h"
#include "native/audio_capture.h"
#include "recorder/end_recording.h"
#include "recorder/start_recording.h"

namespace brunq::app::headless {

namespace {

namespace asio = boost::asio;

// {"meeting_id", "system_audio_error", "system_audio_mode", "holds_library"}
json started_json(const recorder::StartResult& started) {
  json mode = nullptr;
  if (started.system_audio_mode) mode = native::system_audio_mode_name(*started.system_audio_mode);
  return json{{"meeting_id", started.meeting_id},
              {"system_audio_error", started.system_audio_error ? json(*started.system_audio_error) : json()},
              {"system_audio_mode", mode},
              {"holds_library", started.holds_library}};
}

asio::awaitable<void> recorder_start(Harness& h, json id, recorder::StartRequest request) {
  auto started = co_await commands::start_recorder(h.backend, h.backend.events(), std::move(request));
  if (started)
    out(json{{"id", id}, {"ok", started_json(*started)}});
  else
    out(json{{"id", id}, {"err", api::to_json(recorder::to_api_error(started.error()))}});
  --h.outstanding;
}

// Answers {"notes_started", "segments", "from_session"}: every line sent, whether or not the session handed
// them over itself.
asio::awaitable<void> recorder_stop(Harness& h, json id) {
  core::AppState& state = *h.backend.state();
  auto ended = co_await recorder::end_recording(*state.recorder, h.backend.runtime());
  if (!ended) {
    out(json{{"id", id}, {"err", api::to_json(ended.error())}});
    --h.outstanding;
    co_return;
  }
  auto completed = co_await commands::complete_meeting(state, h.backend.runtime().clock(), *ended);
  if (completed) {
    out(json{{"id", id},
             {"ok",
              {{"notes_started", completed->notes_started},
               {"segments", ended->transcript.segments.size()},
               {"from_session", ended->from_session}}}});
  } else {
    out(json{{"id", id}, {"err", api::to_json(completed.error())}});
  }
  --h.outstanding;
}

std::optional<ControlAnswer> recorder_control(Harness& h, const json& id, const json& line) {
  const std::string action = line.value("action", "");
  if (action == "start") {
    recorder::StartRequest request;
    if (line.contains("title") && line["title"].is_string()) request.title = line["title"].get<std::string>();
    request.voice_note = line.value("voice_note", false);
    request.notes_after_meeting = line.value("notes", true);
    ++h.outstanding;
    h.backend.runtime().spawn(recorder_start(h, id, std::move(request)), "headless recorder start");
    return std::nullopt;
  }
  if (action == "stop") {
    ++h.outstanding;
    h.backend.runtime().spawn(recorder_stop(h, id), "headless recorder stop");
    return std::nullopt;
  }
  return std::unexpected("unknown recorder action");
}

}  // namespace

void add_recorder_controls(ControlTable& table) { table.emplace("recorder", recorder_control); }

}  // namespace brunq::app::headless

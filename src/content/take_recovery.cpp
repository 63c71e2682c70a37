#include "content/take_recovery.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "api/api_client.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/runtime.h"
#include "base/test_settings.h"
#include "content/log_targets.h"
#include "content/purge.h"
#include "content/take_upload.h"
#include "content/uploads.h"
#include "core/app_state.h"
#include "core/context.h"
#include "native/m4a_temporary.h"
#include "native/recording_wav.h"
#include "recorder/accessors.h"
#include "recorder/recorder.h"

namespace brunq::content {

namespace fs = std::filesystem;

namespace {

// A record file: the extension (after the last ".", which is not the name's first character) is exactly "json".
bool is_record_name(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "json") == 0;
}

// The record's JSON object when it names its take with a text "id".
std::optional<nlohmann::json> read_record(const fs::path& record) {
  auto text = base::read_file(record);
  if (!text) return std::nullopt;
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto id = json.find("id");
  if (id == json.end() || !id->is_string()) return std::nullopt;
  return json;
}

std::optional<std::string> id_of(const fs::path& record) {
  auto json = read_record(record);
  if (!json) return std::nullopt;
  return (*json)["id"].get<std::string>();
}

// The system track of a take cut off while recording: kept in `take` when its repair gave its length or its header
// waits for room (the encoding writes it), removed when nothing in it ever reached the disk, left as it is
// otherwise. The length of its audio in seconds where the repair knew it, else 0.
double recover_system_track(const fs::path& wav, recorder::FinishedTake& take) {
  auto system = native::repair_recording_wav(wav);
  if (system || header_waits_for_room(system.error(), wav)) {
    take.system_file = wav;
    return system.value_or(0.0);
  }
  if (!holds_audio(wav)) base::remove_quietly(wav);
  return 0.0;
}

}  // namespace

std::optional<recorder::FinishedTake> recover_take_record(const fs::path& record) {
  auto read = read_record(record);
  if (!read) return std::nullopt;
  const nlohmann::json& json = *read;
  auto id = json.find("id");
  auto start = json.find("start_ms");
  // Non-negative whole numbers are the parser's unsigned ones; negatives, fractions and text are not.
  if (start == json.end() || !start->is_number_unsigned()) return std::nullopt;
  auto meeting_id = [&]() -> std::optional<std::string> {
    auto m = json.find("meeting_id");
    if (m == json.end() || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
  };

  recorder::FinishedTake take;
  take.id = id->get<std::string>();
  // The id names the take's files beside the record; anything but a plain name could reach elsewhere.
  if (!base::is_plain_folder_name(take.id)) return std::nullopt;
  take.start_ms = start->get<std::uint64_t>();
  const fs::path folder = record.parent_path();
  take.microphone_file = folder / (take.id + "-microphone.wav");
  const fs::path system_wav = folder / (take.id + "-system.wav");

  if (base::exists_quietly(take.microphone_file)) {
    // Cut off while recording, or stopped before its encoding finished: the WAV lengths decide the end.
    // A microphone file too short for its header holds no audio: the system track, if any, still goes, and a
    // take with no audio at all is removed by its upload.
    auto microphone = native::repair_recording_wav(take.microphone_file);
    if (!microphone && holds_audio(take.microphone_file)) return std::nullopt;
    double seconds = microphone.value_or(0.0);
    if (base::exists_quietly(system_wav)) seconds = std::max(seconds, recover_system_track(system_wav, take));
    auto meeting = meeting_id();
    if (!meeting) return std::nullopt;
    take.meeting_id = std::move(*meeting);
    take.end_ms = end_after(take.start_ms, seconds);
  } else {
    // Encoded before: any M4A file left is a track still to be sent (the microphone's may be through already).
    const fs::path microphone_m4a = m4a_path(take.microphone_file);
    const fs::path system_m4a = m4a_path(system_wav);
    const fs::path mixed_m4a = m4a_path(mixed_wav_path(take.microphone_file));
    if (!base::exists_quietly(microphone_m4a) && !base::exists_quietly(system_m4a) && !base::exists_quietly(mixed_m4a))
      return std::nullopt;
    auto meeting = meeting_id();
    if (!meeting) return std::nullopt;
    take.meeting_id = std::move(*meeting);
    auto end = json.find("end_ms");
    take.end_ms = end != json.end() && end->is_number_unsigned() ? end->get<std::uint64_t>() : take.start_ms;
    if (base::exists_quietly(system_m4a)) take.system_file = system_wav;
  }
  return take;
}

void remove_encoder_leftovers(const fs::path& data_dir) {
  std::error_code error;
  for (fs::directory_iterator folder(data_dir / "recordings", error), end; !error && folder != end;
       folder.increment(error)) {
    std::error_code listed;
    if (!folder->is_directory(listed) || folder->is_symlink(listed)) continue;
    for (fs::directory_iterator file(folder->path(), listed); !listed && file != end; file.increment(listed)) {
      std::error_code kind;
      if (!file->is_regular_file(kind) || file->is_symlink(kind)) continue;
      if (!native::is_m4a_temporary(file->path().filename().string())) continue;
      if (fs::remove(file->path(), kind))
        base::log::info(log_targets::takes, "recording: removed {}, left by an encoding cut off", file->path().string());
    }
  }
}

boost::asio::awaitable<void> recover_takes(TakeRecovery recovery) {
  co_await recovery.runtime->clock().sleep(recovery.delay);
  core::AppState& state = *recovery.state;
  if (!state.api_client || !co_await state.api_client->is_signed_in()) co_return;
  if (state.recorder && co_await recorder::audio_take_active(*state.recorder)) co_return;
  if (!recovery.data_dir) co_return;

  std::error_code error;
  fs::directory_iterator folders(*recovery.data_dir / "recordings", error);
  if (error) co_return;
  std::vector<fs::path> records;
  for (const auto& folder : folders) {
    std::error_code listed;
    fs::directory_iterator files(folder.path(), listed);
    if (listed) continue;
    for (const auto& file : files) {
      std::error_code kind;
      if (file.is_directory(kind)) continue;
      if (is_record_name(file.path().filename().string())) records.push_back(file.path());
    }
  }

  TakeUploader uploader{state.api_client, state.platform.m4a_encoder,
                        recovery.runtime->blocking_pool().get_executor()};
  for (const fs::path& record : records) {
    // A take started meanwhile is still being written: its record is left to its own stop.
    if (state.recorder) {
      auto running = co_await recorder::current_take_id(*state.recorder);
      if (running && running == id_of(record)) continue;
    }
    auto take = recover_take_record(record);
    if (!take) {
      base::log::warn(log_targets::takes, "recording: couldn't recover {}", record.string());
      continue;
    }
    base::log::info(log_targets::takes, "recording {}: recovered after the app stopped mid-take", take->id);
    co_await upload_take(std::move(*take), uploader);
  }
}

boost::asio::awaitable<void> recover_takes(core::Context& app) {
  TakeRecovery recovery{app.state(), &app.runtime(), base::app_data_dir(), base::fixed_wait(kTakeRecoveryDelay)};
  co_await recover_takes(std::move(recovery));
}

}  // namespace brunq::content

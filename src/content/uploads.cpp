#include "content/uploads.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "api/api_client.h"
#include "base/coro.h"
#include "base/coroutine_frame_warning.h"
#include "base/files.h"
#include "base/log.h"
#include "content/annotations.h"
#include "content/log_targets.h"
#include "native/m4a_encoder.h"
#include "native/recording_wav.h"
#include "recorder/take.h"

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_BEGIN

namespace brunq::content {

namespace {

bool sent_before(const store::PendingRecording& row, std::string_view kind) {
  return std::find(row.uploaded_tracks.begin(), row.uploaded_tracks.end(), kind) != row.uploaded_tracks.end();
}

std::uint64_t as_unsigned(std::int64_t ms) { return ms < 0 ? 0 : static_cast<std::uint64_t>(ms); }

// The library keeps signed 64-bit values.
std::int64_t as_column(std::uint64_t ms) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max()));
}

// Whether anything of the take is still to be sent from its M4A files: any track not sent yet whose file exists.
bool tracks_left(const store::PendingRecording& row) {
  for (const RecordingTrack& track : recording_tracks(row))
    if (!sent_before(row, track.kind) && base::exists_quietly(track.file)) return true;
  return false;
}

api::ApiResult signed_out_result() { return std::unexpected(api::signed_out_error()); }

// Deletes the row of a take with nothing to send, and those of its WAV files that hold no audio (a file that
// does but cannot be read stays where it is).
void drop_take(const store::PendingRecording& row, store::Store& store) {
  if (!holds_audio(row.microphone_file)) base::remove_quietly(row.microphone_file);
  if (row.system_file && !holds_audio(*row.system_file)) base::remove_quietly(*row.system_file);
  store.delete_recording_row(row.id);
}

enum class CutOff { repaired, encoded, dropped, kept };

// Makes the WAV headers of a take cut off mid-recording say how long the files really are, and marks its row
// ended. `encoded`: the take was encoded before the stop and what is left of it goes as it is (the row stays
// unended). `dropped`: neither track holds audio nor is anything left to send; the row and files are gone.
// `kept`: the microphone file holds audio that cannot be repaired now; the row waits for a later turn.
CutOff repair_cut_off_take(store::PendingRecording& row, store::Store& store) {
  auto microphone = native::repair_recording_wav(row.microphone_file);
  std::optional<double> system;
  // A system track whose header waits for room stays in the take: the encoding writes it once there is room.
  bool system_waits = false;
  if (row.system_file) {
    if (auto repaired = native::repair_recording_wav(*row.system_file))
      system = *repaired;
    else
      system_waits = header_waits_for_room(repaired.error(), *row.system_file);
  }
  if (!microphone && tracks_left(row)) return CutOff::encoded;
  const bool system_audio = row.system_file && holds_audio(*row.system_file);
  if (!microphone && !system_audio) {
    // Dropped, a file that holds audio would be left with nothing pointing at it: its row stays, backing off.
    if (holds_audio(row.microphone_file)) {
      const std::string why = native::fmt_native_error(microphone.error());
      base::log::warn(log_targets::uploads, "recording {}: couldn't repair the microphone track: {}", row.id, why);
      store.record_upload_failure(store::UploadKind::recording, row.id, why);
      return CutOff::kept;
    }
    drop_take(row, store);
    return CutOff::dropped;
  }
  // Each track that holds audio is sent on its own: a microphone track lost to the cut-off does not keep the
  // system track from going.
  double seconds = microphone && !std::isnan(*microphone) ? *microphone : 0.0;
  if (system && !std::isnan(*system)) seconds = std::max(seconds, *system);
  const std::uint64_t end = end_after(as_unsigned(row.start_ms), seconds);
  store.mark_recording_ended(row.id, as_column(end), system || system_waits);
  base::log::info(log_targets::uploads, "recording {}: recovered after the app stopped mid-take", row.id);
  row.end_ms = as_column(end);
  row.ended = true;
  if (!system && !system_waits) {
    // Unreadable: left on disk, unless it is empty.
    if (row.system_file && !system_audio) base::remove_quietly(*row.system_file);
    row.system_file.reset();
  }
  return CutOff::repaired;
}

// Before the encoding: the row's tracks with nothing to send (no M4A made, no sample in the WAV, and for the mix
// not both tracks) are settled as sent, so that nothing empty goes and nothing waits for them. A take with no
// audio at all is dropped with its files; false then.
bool settle_silent_tracks(store::PendingRecording& row, store::Store& store) {
  const std::filesystem::path microphone(row.microphone_file);
  const bool any_wav = base::exists_quietly(microphone) || (row.system_file && base::exists_quietly(*row.system_file));
  if (!any_wav) return true;  // encoded before: the M4A files say what is left
  const bool microphone_audio = holds_audio(microphone);
  const bool system_audio = row.system_file && holds_audio(*row.system_file);
  std::vector<RecordingTrack> silent;
  for (const RecordingTrack& track : recording_tracks(row)) {
    const bool audio = track.column == store::TakeTrack::microphone ? microphone_audio
                       : track.column == store::TakeTrack::system   ? system_audio
                                                                    : microphone_audio && system_audio;
    if (!audio && !sent_before(row, track.kind) && !base::exists_quietly(track.file)) silent.push_back(track);
  }
  if (!microphone_audio && !system_audio && silent.size() == recording_tracks(row).size()) {
    drop_take(row, store);
    return false;
  }
  for (const RecordingTrack& track : silent) {
    store.mark_track_uploaded(row.id, track.column);
    row.uploaded_tracks.emplace_back(track.kind);
  }
  return true;
}

}  // namespace

std::vector<RecordingTrack> recording_tracks(const store::PendingRecording& row) {
  const std::filesystem::path microphone(row.microphone_file);
  std::vector<RecordingTrack> tracks{{store::TakeTrack::microphone, "microphone", m4a_path(microphone)}};
  if (row.system_file) {
    tracks.push_back({store::TakeTrack::system, "system", m4a_path(std::filesystem::path(*row.system_file))});
    tracks.push_back({store::TakeTrack::mixed, "mixed", m4a_path(mixed_wav_path(microphone))});
  }
  return tracks;
}

std::uint64_t end_after(std::uint64_t start_ms, double seconds) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const double ms = seconds * 1000.0;
  if (!(ms > 0)) return start_ms;  // negative, zero or NaN
  // 2^64 as a double: anything at or above it does not fit.
  if (ms >= 18446744073709551616.0) return kMax;
  const auto whole = static_cast<std::uint64_t>(ms);
  return whole > kMax - start_ms ? kMax : start_ms + whole;
}

boost::asio::awaitable<void> upload_recording(store::PendingRecording row, TakeUploader uploader,
                                              std::shared_ptr<store::Store> store) {
  bool encode = true;
  if (!row.ended) {
    switch (repair_cut_off_take(row, *store)) {
      case CutOff::repaired: break;
      case CutOff::encoded: encode = false; break;
      case CutOff::dropped:
      case CutOff::kept: co_return;
    }
  }
  if (encode) {
    if (!settle_silent_tracks(row, *store)) co_return;
    std::optional<std::expected<std::vector<TakeTrack>, std::string>> encoded;
    try {
      std::filesystem::path microphone_wav(row.microphone_file);
      std::optional<std::filesystem::path> system_wav;
      if (row.system_file) system_wav = std::filesystem::path(*row.system_file);
      auto job = [microphone_wav, system_wav,
                  encoder = uploader.encoder]() -> std::expected<std::vector<TakeTrack>, std::string> {
        if (!encoder) return std::unexpected(native::fmt_native_error(native::NativeError::unsupported("M4A encoding")));
        return encode_take(*encoder, microphone_wav, system_wav);
      };
      encoded = co_await base::run_blocking(uploader.blocking_pool, job);
    } catch (const std::exception& e) {
      store->record_upload_failure(store::UploadKind::recording, row.id, e.what());
      co_return;
    }
    if (!*encoded) {
      base::log::warn(log_targets::uploads, "recording {}: couldn't encode: {}", row.id, encoded->error());
      store->record_upload_failure(store::UploadKind::recording, row.id, encoded->error());
      co_return;
    }
  }
  co_await upload_recording_tracks(std::move(row), std::move(uploader.client), std::move(store));
}

boost::asio::awaitable<void> upload_recording_tracks(store::PendingRecording row, std::shared_ptr<api::ApiClient> client,
                                                     std::shared_ptr<store::Store> store) {
  const std::string path = recording_upload_path(row.meeting_id);
  const std::uint64_t start_ms = as_unsigned(row.start_ms);
  const std::uint64_t end_ms = as_unsigned(row.end_ms.value_or(row.start_ms));
  for (const RecordingTrack& track : recording_tracks(row)) {
    if (sent_before(row, track.kind)) continue;
    api::ApiResult sent = signed_out_result();
    if (auto readable = check_track_readable(track.file); !readable) {
      sent = std::unexpected(api::transport_error(readable.error().message()));
    } else if (client) {
      api::MultipartForm form = recording_upload_form(track.file, row.id, track.kind, start_ms, end_ms);
      sent = co_await client->post_multipart(path, std::move(form));
    }
    if (sent) {
      store->mark_track_uploaded(row.id, track.column);
      base::remove_quietly(track.file);
      base::log::info(log_targets::uploads, "recording {}: {} uploaded", row.id, track.kind);
      continue;
    }
    const api::ApiError& error = sent.error();
    if (error.status == 403 || error.status == 404) {
      base::log::warn(log_targets::uploads, "recording {}: core refused it ({}), dropped", row.id, error.status);
      store->delete_recording_row(row.id);
    } else {
      base::log::warn(log_targets::uploads, "recording {}: {} not uploaded yet: {}", row.id, track.kind, error.message);
      store->record_upload_failure(store::UploadKind::recording, row.id, error.message, error.retry_after);
    }
    co_return;
  }
  store->delete_recording_row(row.id);
  // The take's folder goes once its last file has (removing a folder that still holds files fails harmlessly).
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(row.microphone_file).parent_path(), ec);
}

std::size_t remove_unsent_takes(store::Store& store, std::string_view owner_user_id,
                                const std::optional<std::string>& running_take) {
  std::size_t removed = 0;
  for (const store::PendingRecording& row : store.owner_recording_rows(owner_user_id)) {
    if (running_take && *running_take == row.id) continue;  // still being written
    if (!store.delete_recording_row(row.id)) continue;
    const std::filesystem::path microphone(row.microphone_file);
    base::remove_quietly(microphone);
    if (row.system_file) base::remove_quietly(*row.system_file);
    base::remove_quietly(mixed_wav_path(microphone));
    for (const RecordingTrack& track : recording_tracks(row)) base::remove_quietly(track.file);
    base::remove_quietly(recorder::take_record_path(microphone, row.id));
    std::error_code ec;
    std::filesystem::remove(microphone.parent_path(), ec);  // fails harmlessly while other takes are there
    base::log::info(log_targets::uploads, "recording {}: removed with its account, not sent", row.id);
    ++removed;
  }
  return removed;
}

boost::asio::awaitable<void> upload_screenshot(store::PendingScreenshot row, std::shared_ptr<api::ApiClient> client,
                                               std::shared_ptr<store::Store> store) {
  auto png = base::read_file(row.file_path);
  if (!png) {
    // Nothing left to send: the row is settled so that it is not read again.
    store->mark_screenshot_uploaded(row.id);
    co_return;
  }
  api::ApiResult sent = signed_out_result();
  if (client) {
    api::MultipartForm form = screenshot_form(std::move(*png), row.id, as_unsigned(row.at_ms));
    sent = co_await client->post_multipart(screenshot_upload_path(row.meeting_id), std::move(form));
  }
  if (sent) {
    store->mark_screenshot_uploaded(row.id);
    base::remove_quietly(row.file_path);
    base::log::info(log_targets::uploads, "screenshot {} uploaded", row.id);
    co_return;
  }
  if (sent.error().status == 403 || sent.error().status == 404) {
    store->mark_screenshot_uploaded(row.id);
    co_return;
  }
  base::log::warn(log_targets::uploads, "screenshot {} not uploaded yet: {}", row.id, sent.error().message);
  store->record_upload_failure(store::UploadKind::screenshot, row.id, sent.error().message, sent.error().retry_after);
}

}  // namespace brunq::content

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_END

// What happens to a finished audio take: a take with a library row is left to the background uploads; one
// without is encoded here (one AAC M4A file per track plus a mix of both tracks) and each track is sent to the
// service as one multipart request. The take record beside the files stays until every request went through,
// so that the take recovery at the next launch can try again.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "api/http_client.h"
#include "native/native_error.h"
#include "recorder/take.h"

namespace brunq::api {
class ApiClient;
}
namespace brunq::base {
class Runtime;
}
namespace brunq::core {
class AppState;
}
namespace brunq::native {
class M4aEncoder;
}

namespace brunq::content {

// One encoded track of a take: "microphone", "system" or "mixed", and its M4A file.
struct TakeTrack {
  std::string kind;
  std::filesystem::path file;
  bool operator==(const TakeTrack&) const = default;
};

// The track's WAV path with the extension "m4a".
std::filesystem::path m4a_path(const std::filesystem::path& wav);
// The mixed track's WAV: the microphone file's name with every "-microphone" made "-mixed", in its folder.
std::filesystem::path mixed_wav_path(const std::filesystem::path& microphone_wav);

// Sample by sample saturating sum of two 16-bit tracks; the shorter counts as silence past its end.
std::vector<std::int16_t> mix_tracks(std::span<const std::int16_t> microphone, std::span<const std::int16_t> system);
// The same into `out`, for as many samples as the longer block has and `out` can hold; answers how many.
std::size_t mix_samples(std::span<const std::int16_t> microphone, std::span<const std::int16_t> system,
                        std::span<std::int16_t> out);

// Whether a take's WAV file holds at least one sample (its length beyond the header; it need not be repaired).
bool holds_audio(const std::filesystem::path& wav);

// Whether the repair of the take file `wav` failed with `error` only for lack of room while the file holds audio:
// its header waits for room (a track kept as silence on a full disk, see recorder::finish_take), and the encoding
// writes it once there is. Such a file stays in the take.
bool header_waits_for_room(const native::NativeError& error, const std::filesystem::path& wav);

// Encodes the take's WAV files that hold audio to M4A (microphone, system, then the mix when both do) and
// deletes the WAV files once every track is encoded. A header that never reached the disk is written first. When no WAV file is left, encodes nothing and answers the
// M4A files still present. Blocking. Fails with the error's text; what was made so far stays.
std::expected<std::vector<TakeTrack>, std::string> encode_take(native::M4aEncoder& encoder,
                                                               const std::filesystem::path& microphone_wav,
                                                               const std::optional<std::filesystem::path>& system_wav);

// Whether a track's file can be sent: it opens and its first byte (if any) reads; else the error reading it gives.
std::expected<void, std::error_code> check_track_readable(const std::filesystem::path& file);

// The request path and form of one track's upload; the file part is read from `file` while it is sent.
std::string recording_upload_path(std::string_view meeting_id);
api::MultipartForm recording_upload_form(std::filesystem::path file, std::string_view take_id, std::string_view kind,
                                         std::uint64_t start_ms, std::uint64_t end_ms);

// What a direct upload runs with.
struct TakeUploader {
  std::shared_ptr<api::ApiClient> client;
  std::shared_ptr<native::M4aEncoder> encoder;  // none: the take cannot be encoded here
  boost::asio::any_io_executor blocking_pool;
};

// Writes the record with "end_ms", encodes on the blocking pool and sends the tracks one after the other. A
// track whose upload failed keeps its M4A file, and the record stays while any track failed or could not be
// read. Logs what happened; reports nothing.
boost::asio::awaitable<void> upload_take(recorder::FinishedTake take, TakeUploader uploader);

// Wakes the background uploads task (one stored wake-up at most).
void wake_uploads(core::AppState& state);

// A stored take, or one whose row could not be marked ended, wakes the background uploads; any other is uploaded
// by a task of its own. Returns at once.
void spawn_take_upload(core::AppState& state, base::Runtime& runtime, recorder::FinishedTake take);

}  // namespace brunq::content

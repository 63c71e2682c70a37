/*
 * Encodes a finished take's WAV files to M4A and sends the resulting tracks to the service.
 * spawn_take_upload either wakes the background uploads or starts upload_take, which writes the
 * take record, has encode_take work on the blocking pool and then posts the tracks one after the
 * other. The files on disk carry the state between attempts: the WAV files stay until the encoding
 * is complete, an M4A file until its request succeeds, and the record until no track is left to
 * send. The path, form and file checks are also used by the uploads of takes with a library row.
 */
#include "content/take_upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "api/api_client.h"
#include "base/coro.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"
#include "base/runtime.h"
#include "content/log_targets.h"
#include "core/app_state.h"
#include "native/m4a_encoder.h"
#include "native/recording_wav.h"

namespace brunq::content {

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. `from` must not be empty, since an empty text is found at every
  // position.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Samples per block of the mix: 128 KiB of each track at a time, whatever the take's length.
constexpr std::size_t kMixBlock = 65536;

std::string error_text(const native::NativeError& error) { return native::fmt_native_error(error); }

// Mixes the next blocks of both readers into the writer; false once both are read to their ends.
std::expected<bool, std::string> mix_next_block(native::WavReader& microphone, native::WavReader& system,
                                                native::WavWriter& writer, std::vector<std::int16_t>& buffers) {
  // The one buffer is split into three equal parts (microphone, system, mix), so it must hold at
  // least 3 * kMixBlock samples.
  const std::span<std::int16_t> a(buffers.data(), kMixBlock);
  const std::span<std::int16_t> b(buffers.data() + kMixBlock, kMixBlock);
  const std::span<std::int16_t> mixed(buffers.data() + 2 * kMixBlock, kMixBlock);
  auto got_a = microphone.read(a);
  if (!got_a) return std::unexpected(error_text(got_a.error()));
  auto got_b = system.read(b);
  if (!got_b) return std::unexpected(error_text(got_b.error()));
  // The block is as long as the longer of the two reads. With 65536 samples from one track and
  // 1000 from the other, 65536 are written, the last 64536 from the longer track alone; 0 means
  // that neither reader gave anything.
  const std::size_t n = mix_samples(a.first(*got_a), b.first(*got_b), mixed);
  if (n == 0) return false;
  if (auto written = writer.append(mixed.first(n)); !written) return std::unexpected(error_text(written.error()));
  return true;
}

// Writes the mix of the two WAV files to `out`, a block at a time. A failed mix leaves no file at `out`.
std::expected<void, std::string> write_mix(const std::filesystem::path& microphone_wav,
                                           const std::filesystem::path& system_wav, const std::filesystem::path& out) {
  auto microphone = native::open_recording_wav(microphone_wav);
  if (!microphone) return std::unexpected(error_text(microphone.error()));
  auto system = native::open_recording_wav(system_wav);
  if (!system) return std::unexpected(error_text(system.error()));
  // Created after both inputs have opened, so a missing or unreadable input returns before
  // anything is made at `out`.
  auto writer = native::create_recording_wav(out);
  if (!writer) return std::unexpected(error_text(writer.error()));
  // Allocated once and reused for each block: 3 * 65536 samples of 2 bytes, 384 KiB in all.
  std::vector<std::int16_t> buffers(3 * kMixBlock);
  for (;;) {
    auto more = mix_next_block(*microphone, *system, *writer, buffers);
    if (!more) {
      (void)writer->finalize();
      base::remove_quietly(out);
      return std::unexpected(more.error());
    }
    if (!*more) break;
  }
  // A mix counts as written only once the writer is finalized; if that fails, the file is removed
  // as after a failed block.
  if (auto done = writer->finalize(); !done) {
    base::remove_quietly(out);
    return std::unexpected(error_text(done.error()));
  }
  return {};
}

std::expected<void, std::string> encode(native::M4aEncoder& encoder, const std::filesystem::path& wav) {
  if (auto r = encoder.encode_m4a(wav, m4a_path(wav)); !r) return std::unexpected(native::fmt_native_error(r.error()));
  return {};
}

}  // namespace

std::filesystem::path m4a_path(const std::filesystem::path& wav) {
  std::filesystem::path out = wav;
  out.replace_extension("m4a");
  return out;
}

// encode_take writes the mix to this path while it reads the microphone file, so it relies on the
// name containing "-microphone": a name without it comes back unchanged. "a-microphone.wav" gives
// "a-mixed.wav".
std::filesystem::path mixed_wav_path(const std::filesystem::path& microphone_wav) {
  std::string name = microphone_wav.filename().string();
  if (name.empty()) name = "take";
  return microphone_wav.parent_path() / replace_all(std::move(name), "-microphone", "-mixed");
}

std::size_t mix_samples(std::span<const std::int16_t> microphone, std::span<const std::int16_t> system,
                        std::span<std::int16_t> out) {
  // Bounded by the output as well: tracks of 5 and 3 samples with room for 4 give 4.
  const std::size_t n = std::min(std::max(microphone.size(), system.size()), out.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int a = i < microphone.size() ? microphone[i] : 0;
    const int b = i < system.size() ? system[i] : 0;
    // The sum is formed as int, where two 16-bit values cannot overflow, and clamped before it is
    // narrowed: 30000 + 10000 = 40000 becomes 32767 instead of wrapping to a negative sample.
    out[i] = static_cast<std::int16_t>(std::clamp(a + b, int{std::numeric_limits<std::int16_t>::min()},
                                                  int{std::numeric_limits<std::int16_t>::max()}));
  }
  return n;
}

std::vector<std::int16_t> mix_tracks(std::span<const std::int16_t> microphone, std::span<const std::int16_t> system) {
  // Sized to the longer track, so that mix_samples has room for every sample and cuts nothing off.
  std::vector<std::int16_t> out(std::max(microphone.size(), system.size()));
  mix_samples(microphone, system, out);
  return out;
}

std::expected<std::vector<TakeTrack>, std::string> encode_take(native::M4aEncoder& encoder,
                                                               const std::filesystem::path& microphone_wav,
                                                               const std::optional<std::filesystem::path>& system_wav) {
  const std::filesystem::path mixed_wav = mixed_wav_path(microphone_wav);
  // One WAV file still present is enough to take the encoding path below; only when both are gone
  // do the M4A files decide.
  if (!base::exists_quietly(microphone_wav) && !(system_wav && base::exists_quietly(*system_wav))) {
    // Encoded before: what is left are the tracks whose upload has not gone through.
    std::vector<TakeTrack> left;
    std::vector<TakeTrack> candidates{{"microphone", m4a_path(microphone_wav)}};
    if (system_wav) candidates.push_back({"system", m4a_path(*system_wav)});
    candidates.push_back({"mixed", m4a_path(mixed_wav)});
    for (auto& c : candidates)
      if (base::exists_quietly(c.file)) left.push_back(std::move(c));
    return left;
  }

  // The headers are completed before any encoding, so a failure here returns with no track encoded
  // and both WAV files in place.
  for (const auto& wav : {std::optional<std::filesystem::path>(microphone_wav), system_wav})
    if (wav)
      if (auto completed = native::complete_recording_header(*wav); !completed)
        return std::unexpected(error_text(completed.error()));
  // A track without a sample (or without its file) is not encoded, and the mix needs both: nothing empty is
  // made or sent.
  const bool microphone = holds_audio(microphone_wav);
  const bool system = system_wav && holds_audio(*system_wav);
  std::vector<TakeTrack> tracks;
  if (microphone) {
    BRUNQ_TRY_VOID(encode(encoder, microphone_wav));
    tracks.push_back({"microphone", m4a_path(microphone_wav)});
  }
  if (system) {
    BRUNQ_TRY_VOID(encode(encoder, *system_wav));
    tracks.push_back({"system", m4a_path(*system_wav)});
  }
  // The mix is made last, from the same two WAV files, which is why they must outlast the separate
  // encodings.
  if (microphone && system) {
    BRUNQ_TRY_VOID(write_mix(microphone_wav, *system_wav, mixed_wav));
    BRUNQ_TRY_VOID(encode(encoder, mixed_wav));
    tracks.push_back({"mixed", m4a_path(mixed_wav)});
    base::remove_quietly(mixed_wav);
  }
  // Only now that every track is encoded: until here a new attempt starts again from the WAV files.
  if (system_wav) base::remove_quietly(*system_wav);
  base::remove_quietly(microphone_wav);
  return tracks;
}

bool holds_audio(const std::filesystem::path& wav) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(wav, ec);
  // The 2 bytes are one 16-bit sample: a file of just the header, or with a single byte after it,
  // holds no audio. A size that cannot be read, as for a missing file, answers false too.
  return !ec && size >= native::kTakeHeaderBytes + 2;
}

bool header_waits_for_room(const native::NativeError& error, const std::filesystem::path& wav) {
  const auto* io = error.get_if<native::NativeError::Io>();
  // A full disk quota counts as lack of room as well; std::errc has no value for it, so its number
  // is compared within the system category.
  const bool no_room = io && (io->code == std::errc::no_space_on_device ||
                              (io->code.category() == std::system_category() && io->code.value() == EDQUOT));
  return no_room && holds_audio(wav);
}

// Opening alone does not prove that a file can be read: a directory opens read-only, for example,
// and fails at the first read. An empty file gives n = 0 and passes.
std::expected<void, std::error_code> check_track_readable(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  char first = 0;
  ssize_t n = 0;
  do {
    n = ::read(fd, &first, 1);
  } while (n < 0 && errno == EINTR);
  // The error is taken before the close, which may change errno.
  const std::error_code error = n < 0 ? std::error_code(errno, std::generic_category()) : std::error_code{};
  ::close(fd);
  if (error) return std::unexpected(error);
  return {};
}

std::string recording_upload_path(std::string_view meeting_id) {
  return "/meetings/" + base::percent_encode_segment(meeting_id) + "/recordings";
}

api::MultipartForm recording_upload_form(std::filesystem::path file, std::string_view take_id, std::string_view kind,
                                         std::uint64_t start_ms, std::uint64_t end_ms) {
  api::MultipartForm form;
  form.file_on_disk("file", fmt::format("{}-{}.m4a", take_id, kind), "audio/mp4", std::move(file));
  // The id depends on the take and the track alone, so a repeated attempt sends the same one: take
  // "t1" gives "t1:mixed" for its mix.
  form.text("client_id", fmt::format("{}:{}", take_id, kind));
  form.text("kind", "audio");
  form.text("track", std::string(kind));
  form.text("start_ms", std::to_string(start_ms));
  form.text("end_ms", std::to_string(end_ms));
  return form;
}

// Take and uploader are passed by value, so the coroutine owns them after its starter has
// returned. Failures are logged and end in an early return or a cleared all_sent; either way the
// record is not removed.
boost::asio::awaitable<void> upload_take(recorder::FinishedTake take, TakeUploader uploader) {
  // Written before the encoding, so that a stop partway finds the take's end on disk. The result
  // is ignored: a failed write does not hold back the upload.
  const std::filesystem::path record = recorder::take_record_path(take.microphone_file, take.id);
  (void)base::write_file_atomic(record, recorder::take_record_text(take.id, take.meeting_id, take.start_ms, take.end_ms));

  std::optional<std::expected<std::vector<TakeTrack>, std::string>> encoded;
  try {
    // The job refers to `take` in this coroutine's frame, which holds it while the coroutine waits
    // for the result.
    auto job = [&take, encoder = uploader.encoder]() -> std::expected<std::vector<TakeTrack>, std::string> {
      if (!encoder) return std::unexpected(native::fmt_native_error(native::NativeError::unsupported("M4A encoding")));
      return encode_take(*encoder, take.microphone_file, take.system_file);
    };
    encoded = co_await base::run_blocking(uploader.blocking_pool, job);
  } catch (const std::exception& e) {
    base::log::warn(log_targets::takes, "recording {}: {}", take.id, e.what());
    co_return;
  }
  if (!*encoded) {
    base::log::warn(log_targets::takes, "recording {}: couldn't encode: {}", take.id, encoded->error());
    co_return;
  }

  const std::string path = recording_upload_path(take.meeting_id);
  bool all_sent = true;
  // The list may be empty, as for a take whose WAV files hold no sample; nothing is sent then,
  // all_sent stays true and the record goes.
  for (const TakeTrack& track : **encoded) {
    if (auto readable = check_track_readable(track.file); !readable) {
      // The track is still to be sent: the record stays, so the recovery at the next launch tries again.
      base::log::warn(log_targets::takes, "recording {}: {}", take.id, readable.error().message());
      all_sent = false;
      continue;
    }
    api::MultipartForm form = recording_upload_form(track.file, take.id, track.kind, take.start_ms, take.end_ms);
    // Starts out as the signed-out error, so that without a client the track counts as not sent
    // and its file stays.
    api::ApiResult sent = std::unexpected(api::signed_out_error());
    if (uploader.client) sent = co_await uploader.client->post_multipart(path, std::move(form));
    if (sent) {
      base::log::info(log_targets::takes, "recording {}: {} uploaded", take.id, track.kind);
      // Removed track by track: if the microphone track went through and the mix did not, the next
      // encode_take finds no WAV files and answers just the tracks still on disk.
      base::remove_quietly(track.file);
    } else {
      all_sent = false;
      base::log::warn(log_targets::takes, "recording {}: {} not uploaded: {}", take.id, track.kind,
                      sent.error().message);
    }
  }
  if (all_sent) base::remove_quietly(record);
}

void wake_uploads(core::AppState& state) { state.uploads_wake.raise(); }

void spawn_take_upload(core::AppState& state, base::Runtime& runtime, recorder::FinishedTake take) {
  if (take.stored || take.row_unended) {
    wake_uploads(state);
    return;
  }
  // The uploader and the take are moved into the coroutine, so the task does not depend on this
  // call's locals.
  TakeUploader uploader{state.api_client, state.platform.m4a_encoder, runtime.blocking_pool().get_executor()};
  runtime.spawn(upload_take(std::move(take), std::move(uploader)), "take upload");
}

}  // namespace brunq::content

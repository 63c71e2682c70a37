#include "native/linux/ffmpeg_m4a_encoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "base/variant_move_warning.h"
#include "native/linux/ffmpeg_library.h"
#include "native/m4a_temporary.h"
#include "native/log_targets.h"
#include "native/recording_wav.h"

BRUNQ_SILENCE_VARIANT_MOVE_BEGIN

namespace brunq::native {

namespace {

constexpr int kBitRate = 96000;

// FFmpeg's functions; only called once encode_m4a has opened the libraries.
const FfmpegLibrary& ff() { return **ffmpeg_library(); }

// FFmpeg's own messages go to our log instead of standard error; its chatter below warnings is dropped.
void forward_ffmpeg_log(void* context, int level, const char* format, va_list args) {
  if (level > AV_LOG_WARNING) return;
  char line[1024];
  int print_prefix = 1;
  va_list copy;
  va_copy(copy, args);
  ff().av_log_format_line2(context, level, format, copy, line, sizeof line, &print_prefix);
  va_end(copy);
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty()) return;
  if (level <= AV_LOG_ERROR) {
    base::log::error(log_targets::m4a, "ffmpeg: {}", text);
  } else {
    base::log::warn(log_targets::m4a, "ffmpeg: {}", text);
  }
}

void route_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] { ff().av_log_set_callback(forward_ffmpeg_log); });
}

NativeError step_error(std::string_view step, std::string_view text) {
  return NativeError::audio(fmt::format("recording: {}: {}", step, text));
}

NativeError av_error(std::string_view step, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  ff().av_strerror(code, text, sizeof text);
  return step_error(step, text);
}

NativeError os_error(std::string_view step) { return step_error(step, std::system_category().message(errno)); }

struct CodecContextFree {
  void operator()(AVCodecContext* c) const { ff().avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { ff().av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { ff().av_packet_free(&p); }
};
struct OutputFree {
  void operator()(AVFormatContext* f) const {
    if (f->pb) ff().avio_closep(&f->pb);
    ff().avformat_free_context(f);
  }
};

// The temporary file beside the output; removed unless it was renamed into place.
class TempOutput {
 public:
  ~TempOutput() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  std::expected<void, NativeError> create(const std::filesystem::path& output) {
    const std::string extension = output.extension().string();
    std::string pattern = m4a_temporary_template(output).string();
    const int fd = ::mkstemps(pattern.data(), static_cast<int>(extension.size()));
    if (fd < 0) return std::unexpected(os_error("creating a temporary file beside the output"));
    ::close(fd);
    path_ = pattern;
    return {};
  }
  const std::string& path() const { return path_; }
  // Makes the encoded bytes durable, then puts them in the output's place.
  std::expected<void, NativeError> commit(const std::filesystem::path& output) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error("syncing the output"));
    const int synced = ::fsync(fd);
    const int saved = errno;
    ::close(fd);
    if (synced != 0) {
      errno = saved;
      return std::unexpected(os_error("syncing the output"));
    }
    if (::rename(path_.c_str(), output.c_str()) != 0) return std::unexpected(os_error("moving the output into place"));
    path_.clear();
    return {};
  }

 private:
  std::string path_;
};

class Encoding {
 public:
  Encoding(AVCodecContext* codec, AVFormatContext* out, AVStream* stream) : codec_(codec), out_(out), stream_(stream) {}

  // Sends one frame (or the end, for nullptr) and writes every packet the encoder has ready.
  std::expected<void, NativeError> send(const AVFrame* frame) {
    if (int r = ff().avcodec_send_frame(codec_, frame); r < 0) return std::unexpected(av_error("encoding audio", r));
    for (;;) {
      const int r = ff().avcodec_receive_packet(codec_, packet_.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r < 0) return std::unexpected(av_error("encoding audio", r));
      ff().av_packet_rescale_ts(packet_.get(), codec_->time_base, stream_->time_base);
      packet_->stream_index = stream_->index;
      if (int w = ff().av_interleaved_write_frame(out_, packet_.get()); w < 0) {
        return std::unexpected(av_error("writing audio", w));
      }
    }
  }

  bool ok() const { return packet_ != nullptr; }

 private:
  AVCodecContext* codec_;
  AVFormatContext* out_;
  AVStream* stream_;
  std::unique_ptr<AVPacket, PacketFree> packet_{ff().av_packet_alloc()};
};

std::expected<void, NativeError> write_m4a(WavReader& samples, const AVOutputFormat* format,
                                           const std::string& path) {
  const AVCodec* aac = ff().avcodec_find_encoder_by_name("aac");
  if (!aac) return std::unexpected(step_error("finding the AAC encoder", "not built into this FFmpeg"));

  AVFormatContext* raw_out = nullptr;
  if (int r = ff().avformat_alloc_output_context2(&raw_out, format, nullptr, path.c_str()); r < 0) {
    return std::unexpected(av_error("setting up the container", r));
  }
  std::unique_ptr<AVFormatContext, OutputFree> out(raw_out);

  std::unique_ptr<AVCodecContext, CodecContextFree> codec(ff().avcodec_alloc_context3(aac));
  if (!codec) return std::unexpected(av_error("setting up the AAC encoder", AVERROR(ENOMEM)));
  codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
  codec->sample_rate = static_cast<int>(kTakeSampleRate);
  codec->ch_layout = AVChannelLayout AV_CHANNEL_LAYOUT_MONO;
  codec->bit_rate = kBitRate;
  codec->profile = FF_PROFILE_AAC_LOW;
  codec->time_base = AVRational{1, static_cast<int>(kTakeSampleRate)};
  codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (int r = ff().avcodec_open2(codec.get(), aac, nullptr); r < 0) {
    return std::unexpected(av_error("opening the AAC encoder", r));
  }

  AVStream* stream = ff().avformat_new_stream(out.get(), nullptr);
  if (!stream) return std::unexpected(av_error("adding the audio stream", AVERROR(ENOMEM)));
  stream->time_base = codec->time_base;
  if (int r = ff().avcodec_parameters_from_context(stream->codecpar, codec.get()); r < 0) {
    return std::unexpected(av_error("adding the audio stream", r));
  }

  if (int r = ff().avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE); r < 0) {
    return std::unexpected(av_error("opening the output", r));
  }
  if (int r = ff().avformat_write_header(out.get(), nullptr); r < 0) {
    return std::unexpected(av_error("writing the container header", r));
  }

  std::unique_ptr<AVFrame, FrameFree> frame(ff().av_frame_alloc());
  Encoding encoding(codec.get(), out.get(), stream);
  if (!frame || !encoding.ok()) return std::unexpected(av_error("encoding audio", AVERROR(ENOMEM)));
  const int frame_size = codec->frame_size > 0 ? codec->frame_size : 1024;
  const bool small_last = (aac->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
  frame->format = codec->sample_fmt;
  frame->sample_rate = codec->sample_rate;
  frame->nb_samples = frame_size;
  if (int r = ff().av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout); r < 0) {
    return std::unexpected(av_error("encoding audio", r));
  }
  if (int r = ff().av_frame_get_buffer(frame.get(), 0); r < 0) return std::unexpected(av_error("encoding audio", r));

  // One frame's samples at a time, read from the file as they are encoded.
  std::vector<std::int16_t> block(static_cast<std::size_t>(frame_size));
  const std::uint64_t total = samples.sample_count();
  for (std::uint64_t at = 0; at < total;) {
    if (int r = ff().av_frame_make_writable(frame.get()); r < 0) return std::unexpected(av_error("encoding audio", r));
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(total - at, block.size()));
    auto got = samples.read(std::span(block).first(n));
    if (!got) return std::unexpected(got.error());
    auto* dst = reinterpret_cast<float*>(frame->data[0]);
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(block[i]) * (1.0f / 32768.0f);
    if (n < static_cast<std::size_t>(frame_size)) {
      if (small_last) {
        frame->nb_samples = static_cast<int>(n);
      } else {
        std::fill(dst + n, dst + frame_size, 0.0f);
      }
    }
    frame->pts = static_cast<std::int64_t>(at);
    if (auto r = encoding.send(frame.get()); !r) return r;
    at += n;
  }
  if (auto r = encoding.send(nullptr); !r) return r;

  if (int r = ff().av_write_trailer(out.get()); r < 0) return std::unexpected(av_error("writing the container trailer", r));
  if (int r = ff().avio_closep(&out->pb); r < 0) return std::unexpected(av_error("closing the output", r));
  return {};
}

}  // namespace

std::expected<void, NativeError> encode_m4a(const std::filesystem::path& input, const std::filesystem::path& output) {
  auto samples = open_recording_wav(input);
  if (!samples) return std::unexpected(samples.error());
  if (auto library = ffmpeg_library(); !library) return std::unexpected(step_error("loading FFmpeg", library.error()));
  route_ffmpeg_log();

  const AVOutputFormat* format = ff().av_guess_format(nullptr, output.filename().c_str(), nullptr);
  if (!format) return std::unexpected(step_error("choosing the container", "no muxer for this file name"));

  TempOutput temp;
  if (auto r = temp.create(output); !r) return r;
  if (auto r = write_m4a(*samples, format, temp.path()); !r) return r;
  return temp.commit(output);
}

std::expected<void, NativeError> FfmpegM4aEncoder::encode_m4a(const std::filesystem::path& input,
                                                              const std::filesystem::path& output) {
  return native::encode_m4a(input, output);
}

}  // namespace brunq::native

BRUNQ_SILENCE_VARIANT_MOVE_END

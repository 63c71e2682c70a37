// The microphone capture: the chosen source recorded on a thread of its own, converted to float chunks.
#include "native/linux/pulse_audio.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <variant>

#include "base/log.h"
#include "base/variant_move_warning.h"
#include "native/capture_start.h"
#include "native/linux/pulse_connection.h"
#include "native/log_targets.h"
#include "native/sample_format.h"

BRUNQ_SILENCE_VARIANT_MOVE_BEGIN

namespace brunq::native::pulse {

namespace {

constexpr std::string_view kDefaultMicrophone = "default microphone";

// The record stream's fragment (kCaptureFragment): one wake-up of this thread and of the consumer for each.
constexpr pa_usec_t kFragmentUsec = std::chrono::microseconds(kCaptureFragment).count();

// How the stream reads a source: in its own format when it is one of the converted ones, else as float32.
struct StreamFormat {
  SampleFormat format;
  pa_sample_format_t pa_format;
};

StreamFormat stream_format(pa_sample_format_t source_format) {
  switch (source_format) {
    case PA_SAMPLE_S16NE:
      return {SampleFormat::I16, PA_SAMPLE_S16NE};
    case PA_SAMPLE_S32NE:
      return {SampleFormat::I32, PA_SAMPLE_S32NE};
    default:
      return {SampleFormat::F32, PA_SAMPLE_FLOAT32NE};
  }
}

template <typename T>
void convert_into(std::vector<float>& out, const void* data, std::size_t n) {
  out.resize(n);
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    T s;
    std::memcpy(&s, bytes + i * sizeof(T), sizeof(T));
    out[i] = sample_to_f32(s);
  }
}

// What the stream's callbacks share with the capture thread; all of them run on that thread.
struct Microphone {
  ChunkSender chunks;
  SampleFormat format = SampleFormat::F32;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  pa_context* ctx = nullptr;
  pa_stream* stream = nullptr;
  bool running = false;  // the start was reported; failures from now on are stream errors
  bool broken = false;   // a stream error was logged; nothing more is sent
  std::vector<AudioChunk> pending;  // converted, not yet handed over

  std::size_t sample_size() const { return format == SampleFormat::I16 ? 2 : 4; }

  // Converts one fragment and queues it for the next hand-over in chunks of at most kCaptureChunk.
  void convert(const void* data, std::size_t nbytes) {
    const std::size_t n = nbytes / sample_size();
    std::vector<float> samples;
    if (!data) {
      samples.assign(n, 0.0f);  // a hole in the stream
    } else if (format == SampleFormat::I16) {
      convert_into<std::int16_t>(samples, data, n);
    } else if (format == SampleFormat::I32) {
      convert_into<std::int32_t>(samples, data, n);
    } else {
      convert_into<float>(samples, data, n);
    }
    const std::size_t frame = std::max<std::size_t>(1, channels);
    const std::size_t piece = std::max<std::size_t>(1, rate * kCaptureChunk.count() / 1000) * frame;
    if (samples.size() <= piece) {
      pending.push_back(AudioChunk{std::move(samples), rate, channels, AudioSource::Microphone, {}});
      return;
    }
    for (std::size_t at = 0; at < samples.size(); at += piece) {
      const auto first = samples.begin() + static_cast<std::ptrdiff_t>(at);
      const auto last = samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), at + piece));
      pending.push_back(AudioChunk{std::vector<float>(first, last), rate, channels, AudioSource::Microphone, {}});
    }
  }

  std::uint64_t pending_frames() const {
    std::uint64_t n = 0;
    for (const auto& c : pending) n += c.frames();
    return n;
  }

  // Hands the queued chunks over in one send, each stamped with the moment its last frame was captured: now, less
  // the audio queued after it. A receiver that is gone drops them; capture goes on.
  void deliver(std::chrono::steady_clock::time_point now) {
    if (pending.empty()) return;
    std::uint64_t later = 0;  // frames after the chunk being stamped
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
      it->captured_at = now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(double(later) / std::max(1u, rate)));
      later += it->frames();
    }
    (void)chunks.send_all(std::exchange(pending, {}));
  }

  // Logs the first failure of the running stream or its connection.
  void check() {
    if (!running || broken) return;
    const bool context_bad = !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx));
    const bool stream_bad = stream && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream));
    if (!context_bad && !stream_bad) return;
    broken = true;
    // What gathered before the failure is the sound the stream did carry: it goes now, nothing follows it.
    deliver(std::chrono::steady_clock::now());
    const int e = pa_context_errno(ctx);
    base::log::warn(log_targets::capture_microphone, "microphone stream error: {}",
                    pulse_error_text(e != 0 ? e : PA_ERR_UNKNOWN));
  }

  // Sources that post what they have as it comes (a pipe, some network and Bluetooth sources) reach the stream
  // in pieces far smaller than its fragment; what they give is handed over once a fragment's worth has gathered,
  // so the consumer still wakes once per fragment.
  static void on_read(pa_stream* s, std::size_t, void* ud) {
    auto* m = static_cast<Microphone*>(ud);
    for (;;) {
      const void* data = nullptr;
      std::size_t nbytes = 0;
      if (pa_stream_peek(s, &data, &nbytes) < 0 || nbytes == 0) break;
      if (!m->broken) m->convert(data, nbytes);
      pa_stream_drop(s);
    }
    if (m->pending_frames() >= std::uint64_t(m->rate) * kCaptureFragment.count() / 1000)
      m->deliver(std::chrono::steady_clock::now());
  }
  static void on_stream_state(pa_stream*, void* ud) { static_cast<Microphone*>(ud)->check(); }
  static void on_context_state(pa_context*, void* ud) { static_cast<Microphone*>(ud)->check(); }
};

// The record stream's sample format, rate, channel count and channel layout for `source`; none when the server
// could not take them.
std::optional<std::pair<pa_sample_spec, pa_channel_map>> microphone_layout(const SourceInfo& source,
                                                                           const StreamFormat& fmt) {
  pa_sample_spec ss{fmt.pa_format, source.sample_spec.rate, source.sample_spec.channels};
  if (!pa_sample_spec_valid(&ss)) return std::nullopt;
  pa_channel_map map = source.map;
  if (!pa_channel_map_compatible(&map, &ss)) pa_channel_map_init_extend(&map, ss.channels, PA_CHANNEL_MAP_DEFAULT);
  return std::pair{ss, map};
}

// The body of "brunq-mic": connects, chooses the source, records it until the stop flag is set, and releases
// stream, context and main loop itself.
void microphone_thread(StartReporter<std::monostate>& reporter, const StopFlag& stop,
                       const std::optional<std::string>& device_name, ChunkSender chunks) {
  const auto deadline = Clock::now() + kPulseStartDeadline;
  const std::atomic<bool>* flag = stop.get();

  // Declared before the connection, whose context callback points at it until the connection is released.
  Microphone mic;
  mic.chunks = std::move(chunks);
  // A failed start lets go of the sender before it reports, so the starter returns with it released.
  auto fail = [&](NativeError error) {
    mic.chunks.reset();
    reporter.failed(std::move(error));
  };
  // Without a server (or without an answer) no device can be named, and there is no default.
  auto lookup_failed = [&](int e) {
    if (e == kStopped) return;
    fail(device_name ? NativeError::audio(backend_specific(e))
                     : NativeError::no_device(std::string(kDefaultMicrophone)));
  };

  Connection conn;
  if (int e = conn.connect(deadline, flag)) return lookup_failed(e);
  auto view = read_server(conn, deadline, flag);
  if (!view) return lookup_failed(view.error());

  const SourceInfo* source = device_name ? endpoint_named(*view, *device_name) : default_endpoint(*view);
  if (!source) {
    fail(NativeError::no_device(device_name ? *device_name : std::string(kDefaultMicrophone)));
    return;
  }

  const StreamFormat fmt = stream_format(source->sample_spec.format);
  const auto layout = microphone_layout(*source, fmt);
  if (!layout) {
    fail(NativeError::audio(std::string(kConfigRefusedText)));
    return;
  }
  const auto& [ss, map] = *layout;
  mic.format = fmt.format;
  mic.rate = ss.rate;
  mic.channels = ss.channels;
  mic.ctx = conn.context();

  pa_stream* stream = pa_stream_new(conn.context(), "Microphone", &ss, &map);
  if (!stream) {
    fail(NativeError::audio(pulse_error_text(conn.error())));
    return;
  }
  StreamGuard guard(stream);
  mic.stream = stream;
  pa_stream_set_read_callback(stream, &Microphone::on_read, &mic);
  pa_stream_set_state_callback(stream, &Microphone::on_stream_state, &mic);
  pa_context_set_state_callback(conn.context(), &Microphone::on_context_state, &mic);

  const pa_buffer_attr attr = record_buffer(static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &ss)));
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  const int r = connect_record(conn, stream, source->name.c_str(), attr, flags, deadline, flag);
  if (r == kStopped) return;
  if (r != 0) {
    fail(NativeError::audio(pulse_error_text(r)));
    return;
  }

  mic.running = true;
  reporter.ready();
  // The flag is read before every wait, the first one included; the read callback runs inside iterate().
  while (!flag->load()) {
    if (!conn.iterate(kPollStep)) std::this_thread::sleep_for(kPollStep);
  }
  // What gathered short of a fragment goes too.
  mic.deliver(Clock::now());
}

}  // namespace

std::expected<CaptureHandle, NativeError> PulseAudioCapture::start_microphone(std::optional<std::string> device_name,
                                                                              ChunkSender chunks) {
  return start_capture_thread(
      microphone_thread_spec(),
      [name = std::move(device_name), chunks = std::move(chunks)](StartReporter<std::monostate>& reporter,
                                                                  const StopFlag& stop) mutable {
        microphone_thread(reporter, stop, name, std::move(chunks));
      });
}

}  // namespace brunq::native::pulse

BRUNQ_SILENCE_VARIANT_MOVE_END

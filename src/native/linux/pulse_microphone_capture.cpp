// The microphone capture: the chosen source recorded on a thread of its own, converted to float chunks.
#include "native/linux/pulse_audio.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "base/log.h"
#include "base/variant_move_warning.h"
#include "native/capture_reopen.h"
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
  bool running = false;  // the stream records; failures from now on are stream errors
  bool broken = false;   // a stream error was logged; nothing more is sent from this stream
  std::string broken_reason;  // the text of that error
  bool heard = false;            // audio came since this was last cleared
  bool server_changed = false;   // the server's defaults may have changed since this was last cleared
  bool sources_changed = false;  // a source came, went or changed since then
  std::vector<AudioChunk> pending;  // converted, not yet handed over
  std::uint32_t stream_number = 0;  // counts the record streams opened, for the chunks' `capture_stream`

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
      pending.push_back(AudioChunk{std::move(samples), rate, channels, AudioSource::Microphone, {}, stream_number});
      return;
    }
    for (std::size_t at = 0; at < samples.size(); at += piece) {
      const auto first = samples.begin() + static_cast<std::ptrdiff_t>(at);
      const auto last = samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), at + piece));
      pending.push_back(
          AudioChunk{std::vector<float>(first, last), rate, channels, AudioSource::Microphone, {}, stream_number});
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
    // What gathered before the failure is the sound the stream did carry: it goes now.
    deliver(std::chrono::steady_clock::now());
    const int e = pa_context_errno(ctx);
    broken_reason = pulse_error_text(e != 0 ? e : PA_ERR_UNKNOWN);
    base::log::warn(log_targets::capture_microphone, "microphone stream error: {}", broken_reason);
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
      if (!m->broken) {
        m->convert(data, nbytes);
        m->heard = true;
      }
      pa_stream_drop(s);
    }
    if (m->pending_frames() >= std::uint64_t(m->rate) * kCaptureFragment.count() / 1000)
      m->deliver(std::chrono::steady_clock::now());
  }
  static void on_stream_state(pa_stream*, void* ud) { static_cast<Microphone*>(ud)->check(); }
  static void on_context_state(pa_context*, void* ud) { static_cast<Microphone*>(ud)->check(); }
  static void on_server_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* ud) {
    auto* m = static_cast<Microphone*>(ud);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
      m->server_changed = true;
    } else {
      m->sources_changed = true;
    }
  }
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

// The capture endpoint to record: the one named `device_name`, else the default one.
const SourceInfo* chosen_source(const ServerView& view, const std::optional<std::string>& device_name) {
  return device_name ? endpoint_named(view, *device_name) : default_endpoint(view);
}

// The connection, the stream and what they share, for the life of "brunq-mic". A stream that fails (its device
// gone, the server gone) is sat out as the CaptureReopener says and opened again as soon as the device (or, for a
// capture of the default, any default input) is there, on a new connection when the old one died. Every wait
// reads the stop flag at least every kPollStep.
class MicrophoneLine final : public ReopenSteps {
 public:
  MicrophoneLine(Microphone& mic, std::optional<std::string> device_name, const std::atomic<bool>* stop)
      : mic_(mic), device_name_(std::move(device_name)), stop_(stop) {}
  ~MicrophoneLine() override { close_stream(); }
  MicrophoneLine(const MicrophoneLine&) = delete;
  MicrophoneLine& operator=(const MicrophoneLine&) = delete;

  Connection& connection() { return *conn_; }

  // A new connection, told of the server's and the sources' changes: 0, kStopped or an error code.
  int connect(Clock::time_point deadline) {
    close_stream();
    conn_ = std::make_unique<Connection>();
    if (int e = conn_->connect(deadline, stop_)) return e;
    pa_context* ctx = conn_->context();
    mic_.ctx = ctx;
    pa_context_set_state_callback(ctx, &Microphone::on_context_state, &mic_);
    conn_->subscribe(static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE),
                     &Microphone::on_server_event, &mic_);
    return 0;
  }

  // Records `source` on a new stream in place of the current one: 0, kStopped or an error code.
  int open(const SourceInfo& source, Clock::time_point deadline) {
    close_stream();
    const StreamFormat fmt = stream_format(source.sample_spec.format);
    const auto layout = microphone_layout(source, fmt);
    if (!layout) return PA_ERR_NOTSUPPORTED;
    const auto& [ss, map] = *layout;
    pa_stream* stream = pa_stream_new(conn_->context(), "Microphone", &ss, &map);
    if (!stream) return conn_->error();
    guard_ = std::make_unique<StreamGuard>(stream);
    mic_.format = fmt.format;
    mic_.rate = ss.rate;
    mic_.channels = ss.channels;
    mic_.stream = stream;
    mic_.broken = false;
    ++mic_.stream_number;
    pa_stream_set_read_callback(stream, &Microphone::on_read, &mic_);
    pa_stream_set_state_callback(stream, &Microphone::on_stream_state, &mic_);

    // Never moved by the server: a named device stays the one recorded, and a capture of the default moves by
    // itself, never onto a monitor.
    const pa_buffer_attr attr = record_buffer(static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &ss)));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (int r = connect_record(*conn_, stream, source.name.c_str(), attr, flags, deadline, stop_)) {
      close_stream();
      return r;
    }
    source_name_ = source.name;
    source_title_ = source.description.value_or(source.name);
    mic_.running = true;
    reopener_.opened();
    return 0;
  }

  // Records until the stop flag is set, through losses and changes of the default.
  void run(const CaptureStatusSink& status) {
    // The flag is read before every wait, the first one included; the read callback runs inside iterate().
    while (!stop_->load()) {
      if (!conn_->iterate(kPollStep)) std::this_thread::sleep_for(kPollStep);
      if (std::exchange(mic_.heard, false)) reopener_.heard(Clock::now());
      if (mic_.broken) {
        const std::string reason = mic_.broken_reason;
        close_stream();
        // A capture of the default may go on at once on another default input.
        (void)reopener_.sit_out_loss(*this, reason, /*at_once=*/!device_name_, status);
      } else if (!device_name_ && mic_.server_changed) {
        follow_default();
      }
    }
    // What gathered short of a fragment goes too.
    mic_.deliver(Clock::now());
  }

 private:
  void close_stream() {
    mic_.running = false;
    mic_.stream = nullptr;
    guard_.reset();
  }

  // The default input moved to another capture endpoint: the capture moves with it.
  void follow_default() {
    mic_.server_changed = false;
    auto view = read_server(*conn_, Clock::now() + kPulseListTimeout, stop_);
    if (!view) return;  // a server that failed shows as a failed stream
    const SourceInfo* source = default_endpoint(*view);
    if (!source || source->name == source_name_) return;
    mic_.deliver(Clock::now());
    base::log::info(log_targets::capture_microphone, "microphone: following the default input to {}",
                    source->description.value_or(source->name));
    if (int r = open(*source, Clock::now() + kReopenAttempt)) {
      if (r == kStopped) return;
      mic_.broken = true;
      mic_.broken_reason = pulse_error_text(r);
      base::log::warn(log_targets::capture_microphone, "microphone stream error: {}", mic_.broken_reason);
    }
  }

  // One attempt to open the device again; a dead connection is replaced first.
  Reopened reopen() override {
    mic_.server_changed = false;
    mic_.sources_changed = false;
    const auto deadline = Clock::now() + kReopenAttempt;
    auto outcome = [](int e) {
      return e == 0 ? Reopened::Recording : e == kStopped ? Reopened::Stopped : Reopened::Failed;
    };
    if (!conn_ || !conn_->alive()) {
      if (int e = connect(deadline)) {
        close_stream();
        conn_.reset();
        return outcome(e);
      }
    }
    auto view = read_server(*conn_, deadline, stop_);
    if (!view) return outcome(view.error());
    const SourceInfo* source = chosen_source(*view, device_name_);
    if (!source) return Reopened::Failed;
    return outcome(open(*source, deadline));
  }

  void wait(Clock::duration longest, bool news) override {
    wait_for_change(conn_.get(), longest, *stop_,
                    [this, news] { return news && (mic_.server_changed || mic_.sources_changed); });
  }
  bool stopping() const override { return stop_->load(); }
  std::string recorded() const override { return source_title_; }
  std::string lost_device() const override { return source_title_; }
  void recording_again(bool told) override {
    if (told) {
      base::log::info(log_targets::capture_microphone, "microphone: recording {} again", source_title_);
    } else {
      base::log::info(log_targets::capture_microphone, "microphone: recording the default input {} instead",
                      source_title_);
    }
  }

  Microphone& mic_;
  std::optional<std::string> device_name_;
  const std::atomic<bool>* stop_;
  // Declared before the stream, which is released first.
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<StreamGuard> guard_;
  std::string source_name_;   // the server's name of the source recorded
  std::string source_title_;  // its description
  CaptureReopener reopener_{AudioSource::Microphone};
};

// The body of "brunq-mic": connects, chooses the source, records it until the stop flag is set, and releases
// stream, context and main loop itself.
void microphone_thread(StartReporter<std::monostate>& reporter, const StopFlag& stop,
                       const std::optional<std::string>& device_name, ChunkSender chunks,
                       const CaptureStatusSink& status) {
  const auto deadline = Clock::now() + kPulseStartDeadline;
  const std::atomic<bool>* flag = stop.get();

  // Declared before the line, whose callbacks point at it until the line is released.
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

  MicrophoneLine line(mic, device_name, flag);
  if (int e = line.connect(deadline)) return lookup_failed(e);
  auto view = read_server(line.connection(), deadline, flag);
  if (!view) return lookup_failed(view.error());

  const SourceInfo* source = chosen_source(*view, device_name);
  if (!source) {
    fail(NativeError::no_device(device_name ? *device_name : std::string(kDefaultMicrophone)));
    return;
  }
  const int r = line.open(*source, deadline);
  if (r == kStopped) return;
  if (r != 0) {
    fail(NativeError::audio(pulse_error_text(r)));
    return;
  }
  reporter.ready();
  line.run(status);
}

}  // namespace

std::expected<CaptureHandle, NativeError> PulseAudioCapture::start_microphone(std::optional<std::string> device_name,
                                                                              ChunkSender chunks,
                                                                              CaptureStatusSink status) {
  return start_capture_thread(
      microphone_thread_spec(),
      [name = std::move(device_name), chunks = std::move(chunks), status = std::move(status)](
          StartReporter<std::monostate>& reporter, const StopFlag& stop) mutable {
        microphone_thread(reporter, stop, name, std::move(chunks), status);
      });
}

}  // namespace brunq::native::pulse

BRUNQ_SILENCE_VARIANT_MOVE_END

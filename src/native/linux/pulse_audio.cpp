#include "native/linux/pulse_audio.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "base/log.h"
#include "native/capture_start.h"
#include "native/sample_format.h"
#include "native/system_audio_pump.h"

namespace brunq::native::pulse {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kDeviceGoneText =
    "The requested device is no longer available. For example, it has been unplugged.";
constexpr std::string_view kConfigRefusedText = "The requested stream configuration is not supported by the device.";
constexpr std::string_view kInvalidArgumentText =
    "The requested device does not support this capability (invalid argument)";
constexpr std::string_view kDefaultMicrophone = "default microphone";

// The longest single wait of a loop pass: the capture thread reads its stop flag at least this often.
constexpr auto kPollStep = 50ms;
// The record stream's fragment: short enough that chunks come evenly rather than in bursts.
constexpr pa_usec_t kFragmentUsec = 10'000;

// The system-audio loop's longest wait; fragments of one chunk (20 ms) come between.
constexpr auto kSystemPollStep = 10ms;
// How long a stop waits for the server to cork the stream.
constexpr auto kSystemStopDeadline = 1000ms;
constexpr std::string_view kNoProcessLoopbackText = "PulseAudio has no per-process loopback";
constexpr std::string_view kNoDefaultOutputText = "the sound server has no default output";

// Outcome of a bounded wait: 0 done, a PulseAudio error code, or kStopped when the stop flag was set.
constexpr int kStopped = -1;

std::string backend_specific(int pa_error) {
  return fmt::format("A backend-specific error has occurred: {}", pa_strerror(pa_error));
}

struct SourceInfo {
  std::string name;
  std::optional<std::string> description;
  bool monitor = false;
  pa_sample_spec sample_spec{};
  pa_channel_map map{};
};

struct ServerView {
  std::optional<std::string> default_source;
  std::vector<SourceInfo> sources;
};

// A main loop and one context on it, driven by the owning thread in bounded steps.
class Connection {
 public:
  Connection() : loop_(pa_mainloop_new()) {}
  ~Connection() {
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_context* context() const { return ctx_; }

  // The context's last error, never 0 once something failed.
  int error() const {
    int e = ctx_ ? pa_context_errno(ctx_) : PA_ERR_INTERNAL;
    return e != 0 ? e : PA_ERR_UNKNOWN;
  }

  // One pass of the loop, waiting at most `wait` for an event. False when the loop can't run.
  bool iterate(Clock::duration wait) {
    const int us = static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(wait).count());
    if (pa_mainloop_prepare(loop_, us) < 0) return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    return pa_mainloop_dispatch(loop_) >= 0;
  }

  // Runs the loop until done() holds (0), the context fails (its error), the deadline passes (PA_ERR_TIMEOUT)
  // or the stop flag is set (kStopped).
  template <typename Done>
  int run_until(Done done, Clock::time_point deadline, const std::atomic<bool>* stop) {
    while (!done()) {
      if (ctx_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) return error();
      if (stop && stop->load()) return kStopped;
      const auto now = Clock::now();
      if (now >= deadline) return PA_ERR_TIMEOUT;
      if (!iterate(std::min<Clock::duration>(deadline - now, kPollStep))) return PA_ERR_INTERNAL;
    }
    return 0;
  }

  int connect(Clock::time_point deadline, const std::atomic<bool>* stop,
              pa_context_flags_t flags = PA_CONTEXT_NOFLAGS) {
    if (!loop_) return PA_ERR_INTERNAL;
    ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "Brunq");
    if (!ctx_) return PA_ERR_INTERNAL;
    if (pa_context_connect(ctx_, nullptr, flags, nullptr) < 0) return error();
    return run_until([this] { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; }, deadline, stop);
  }

  // Waits for an introspection operation; cancels it when the wait ends otherwise.
  int finish(pa_operation* op, Clock::time_point deadline, const std::atomic<bool>* stop) {
    if (!op) return error();
    int r = run_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, deadline, stop);
    if (r == 0 && pa_operation_get_state(op) != PA_OPERATION_DONE) r = error();
    if (r != 0) pa_operation_cancel(op);
    pa_operation_unref(op);
    return r;
  }

 private:
  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

// The server's default source and its sources, in the server's order.
std::expected<ServerView, int> read_server(Connection& conn, Clock::time_point deadline,
                                           const std::atomic<bool>* stop) {
  struct Reading {
    ServerView view;
    int error = 0;
  } reading;

  auto on_server = [](pa_context*, const pa_server_info* info, void* ud) {
    auto* r = static_cast<Reading*>(ud);
    if (info && info->default_source_name) r->view.default_source = info->default_source_name;
  };
  if (int e = conn.finish(pa_context_get_server_info(conn.context(), on_server, &reading), deadline, stop)) {
    return std::unexpected(e);
  }

  auto on_source = [](pa_context* c, const pa_source_info* info, int eol, void* ud) {
    auto* r = static_cast<Reading*>(ud);
    if (eol < 0) {
      r->error = pa_context_errno(c) != 0 ? pa_context_errno(c) : PA_ERR_UNKNOWN;
      return;
    }
    if (eol > 0 || !info || !info->name) return;
    SourceInfo s;
    s.name = info->name;
    if (info->description) s.description = std::string(info->description);
    s.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    s.sample_spec = info->sample_spec;
    s.map = info->channel_map;
    r->view.sources.push_back(std::move(s));
  };
  if (int e = conn.finish(pa_context_get_source_info_list(conn.context(), on_source, &reading), deadline, stop)) {
    return std::unexpected(e);
  }
  if (reading.error != 0) return std::unexpected(reading.error);
  return std::move(reading.view);
}

// The default capture endpoint: the default source unless it is missing or a monitor.
const SourceInfo* default_endpoint(const ServerView& view) {
  if (!view.default_source) return nullptr;
  for (const auto& s : view.sources) {
    if (s.name == *view.default_source) return s.monitor ? nullptr : &s;
  }
  return nullptr;
}

// The first capture endpoint whose description equals `name` byte for byte.
const SourceInfo* endpoint_named(const ServerView& view, const std::string& name) {
  for (const auto& s : view.sources) {
    if (!s.monitor && s.description && *s.description == name) return &s;
  }
  return nullptr;
}

std::expected<ServerView, int> list_sources() {
  Connection conn;
  const auto deadline = Clock::now() + kPulseListTimeout;
  if (int e = conn.connect(deadline, nullptr)) return std::unexpected(e);
  return read_server(conn, deadline, nullptr);
}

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

  std::size_t sample_size() const { return format == SampleFormat::I16 ? 2 : 4; }

  void deliver(const void* data, std::size_t nbytes) {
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
    // A receiver that is gone drops the chunk; capture goes on.
    (void)chunks.send(AudioChunk{std::move(samples), rate, channels, AudioSource::Microphone});
  }

  // Logs the first failure of the running stream or its connection.
  void check() {
    if (!running || broken) return;
    const bool context_bad = !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx));
    const bool stream_bad = stream && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream));
    if (!context_bad && !stream_bad) return;
    broken = true;
    const int e = pa_context_errno(ctx);
    base::log::warn(kMicrophoneLogTarget, "microphone stream error: {}",
                    pulse_error_text(e != 0 ? e : PA_ERR_UNKNOWN));
  }

  static void on_read(pa_stream* s, std::size_t, void* ud) {
    auto* m = static_cast<Microphone*>(ud);
    for (;;) {
      const void* data = nullptr;
      std::size_t nbytes = 0;
      if (pa_stream_peek(s, &data, &nbytes) < 0 || nbytes == 0) return;
      if (!m->broken) m->deliver(data, nbytes);
      pa_stream_drop(s);
    }
  }
  static void on_stream_state(pa_stream*, void* ud) { static_cast<Microphone*>(ud)->check(); }
  static void on_context_state(pa_context*, void* ud) { static_cast<Microphone*>(ud)->check(); }
};

// Releases the record stream: callbacks first, so nothing reaches the Microphone being torn down.
class StreamGuard {
 public:
  explicit StreamGuard(pa_stream* s) : s_(s) {}
  ~StreamGuard() {
    pa_stream_set_read_callback(s_, nullptr, nullptr);
    pa_stream_set_state_callback(s_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s_))) pa_stream_disconnect(s_);
    pa_stream_unref(s_);
  }
  StreamGuard(const StreamGuard&) = delete;
  StreamGuard& operator=(const StreamGuard&) = delete;

 private:
  pa_stream* s_;
};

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
  pa_sample_spec ss{fmt.pa_format, source->sample_spec.rate, source->sample_spec.channels};
  if (!pa_sample_spec_valid(&ss)) {
    fail(NativeError::audio(std::string(kConfigRefusedText)));
    return;
  }
  pa_channel_map map = source->map;
  if (!pa_channel_map_compatible(&map, &ss)) pa_channel_map_init_extend(&map, ss.channels, PA_CHANNEL_MAP_DEFAULT);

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

  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &ss));
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream, source->name.c_str(), &attr, flags) < 0) {
    fail(NativeError::audio(pulse_error_text(conn.error())));
    return;
  }
  const int r =
      conn.run_until([stream] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; }, deadline, flag);
  if (r == kStopped) return;
  if (r != 0 || pa_stream_get_state(stream) != PA_STREAM_READY) {
    fail(NativeError::audio(pulse_error_text(r != 0 ? r : conn.error())));
    return;
  }

  mic.running = true;
  reporter.ready();
  // The flag is read before every wait, the first one included; the read callback runs inside iterate().
  while (!flag->load()) {
    if (!conn.iterate(kPollStep)) std::this_thread::sleep_for(kPollStep);
  }
}

// The monitor source of the server's default sink.
std::expected<std::string, std::string> default_output_monitor(Connection& conn, Clock::time_point deadline,
                                                               const std::atomic<bool>* stop, int& wait_error) {
  struct Reading {
    std::optional<std::string> sink;
    std::optional<std::string> monitor;
  } reading;
  auto on_server = [](pa_context*, const pa_server_info* info, void* ud) {
    auto* r = static_cast<Reading*>(ud);
    if (info && info->default_sink_name && *info->default_sink_name) r->sink = info->default_sink_name;
  };
  if (int e = conn.finish(pa_context_get_server_info(conn.context(), on_server, &reading), deadline, stop)) {
    wait_error = e;
    return std::unexpected(backend_specific(e));
  }
  if (!reading.sink) return std::unexpected(std::string(kNoDefaultOutputText));
  auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* ud) {
    auto* r = static_cast<Reading*>(ud);
    if (eol == 0 && info && info->monitor_source_name) r->monitor = info->monitor_source_name;
  };
  const int e = conn.finish(pa_context_get_sink_info_by_name(conn.context(), reading.sink->c_str(), on_sink, &reading),
                            deadline, stop);
  if (e != 0 && e != PA_ERR_NOENTITY) {
    wait_error = e;
    return std::unexpected(backend_specific(e));
  }
  // A default sink that is gone by now, or one without a monitor.
  if (!reading.monitor) return std::unexpected(std::string(kNoDefaultOutputText));
  return std::move(*reading.monitor);
}

// Corks or uncorks the stream and waits for the server's answer: 0, or a PulseAudio error code (kStopped when
// the stop flag was set meanwhile).
int set_corked(Connection& conn, pa_stream* stream, bool corked, Clock::time_point deadline,
               const std::atomic<bool>* stop) {
  struct Answer {
    bool done = false;
    bool ok = false;
  } answer;
  auto on_done = [](pa_stream*, int success, void* ud) {
    auto* a = static_cast<Answer*>(ud);
    a->done = true;
    a->ok = success != 0;
  };
  pa_operation* op = pa_stream_cork(stream, corked ? 1 : 0, on_done, &answer);
  if (!op) return conn.error();
  int r = conn.run_until([&] { return answer.done || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)); }, deadline,
                         stop);
  if (r == 0 && !answer.ok) r = conn.error();
  if (!answer.done) pa_operation_cancel(op);
  pa_operation_unref(op);
  return r;
}

// The body of "brunq-system-audio": records the default output's monitor (PulseAudio has no loopback that
// leaves a process tree out), paced by the pump, until the stop flag is set, the receiver is gone or the
// stream fails. Stream, context and main loop are the thread's own.
void system_audio_thread(StartReporter<SystemAudioMode>& reporter, const StopFlag& stop, ChunkSender chunks) {
  const auto deadline = Clock::now() + kPulseStartDeadline;
  const std::atomic<bool>* flag = stop.get();
  const std::string first_error(kNoProcessLoopbackText);
  base::log::warn(kSystemAudioLogTarget, "process loopback unavailable ({}); using the default output",
                  first_error);

  // Opening failed both ways: the combined report, with the sender let go first.
  auto refused = [&](const std::string& second_error) {
    chunks.reset();
    reporter.failed(NativeError::audio(
        fmt::format("system audio: process loopback ({}), default output ({})", first_error, second_error)));
  };
  auto stopped = [](std::string_view why) {
    base::log::warn(kSystemAudioLogTarget, "system audio stopped: {}", why);
  };

  Connection conn;
  if (int e = conn.connect(deadline, flag)) {
    if (e != kStopped) refused(backend_specific(e));
    return;
  }
  int lookup = 0;
  auto monitor = default_output_monitor(conn, deadline, flag, lookup);
  if (lookup == kStopped) return;
  if (!monitor) return refused(monitor.error());

  const pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, kSystemAudioRate, kSystemAudioChannels};
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  pa_stream* stream = pa_stream_new(conn.context(), "System audio", &ss, &map);
  if (!stream) return refused(pulse_error_text(conn.error()));
  StreamGuard guard(stream);

  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(kSystemAudioChunkBytes);
  // Corked until the start; never moved: a sink that goes away ends the capture instead of sliding it onto
  // another source, maybe a microphone.
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
  if (pa_stream_connect_record(stream, monitor->c_str(), &attr, flags) < 0) {
    return refused(pulse_error_text(conn.error()));
  }
  const int r =
      conn.run_until([stream] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; }, deadline, flag);
  if (r == kStopped) return;
  if (r != 0 || pa_stream_get_state(stream) != PA_STREAM_READY) {
    return refused(pulse_error_text(r != 0 ? r : conn.error()));
  }

  // Opened but not running: a failure ends the thread without a report.
  if (int e = set_corked(conn, stream, false, deadline, flag)) {
    if (e != kStopped) stopped(pulse_error_text(e));
    return;
  }
  reporter.ready(SystemAudioMode::DefaultOutput);
  SystemAudioPump pump(Clock::now());

  auto failed_while_running = [&] {
    return !PA_CONTEXT_IS_GOOD(pa_context_get_state(conn.context())) ||
           !PA_STREAM_IS_GOOD(pa_stream_get_state(stream));
  };
  for (;;) {
    if (flag->load()) {
      // Cork, then disconnect; only a failure is logged.
      int e = set_corked(conn, stream, true, Clock::now() + kSystemStopDeadline, nullptr);
      if (e == 0 && pa_stream_disconnect(stream) < 0) e = conn.error();
      if (e != 0) stopped(pulse_error_text(e));
      return;
    }
    if (!conn.iterate(kSystemPollStep)) return stopped(pulse_error_text(PA_ERR_INTERNAL));
    if (failed_while_running()) return stopped(pulse_error_text(conn.error()));
    for (;;) {
      const void* data = nullptr;
      std::size_t nbytes = 0;
      if (pa_stream_peek(stream, &data, &nbytes) < 0) return stopped(pulse_error_text(conn.error()));
      if (nbytes == 0) break;  // nothing queued (an empty peek is not dropped)
      pump.append(data, nbytes);  // null data: a hole, queued as silence
      if (pa_stream_drop(stream) < 0) return stopped(pulse_error_text(conn.error()));
    }
    pump.fill_silence(Clock::now());
    while (auto chunk = pump.next_chunk()) {
      if (!chunks.send(std::move(*chunk))) {
        // The receiver is gone: stop the stream, quietly.
        (void)set_corked(conn, stream, true, Clock::now() + kSystemStopDeadline, nullptr);
        return;
      }
    }
  }
}

// A process id as the client property states it: decimal digits only, and not 0.
std::optional<std::uint32_t> parse_pid(const char* text) {
  if (!text || !*text) return std::nullopt;
  std::uint32_t pid = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, pid);
  if (ec != std::errc() || ptr != end || pid == 0) return std::nullopt;
  return pid;
}

struct RecordingStreams {
  std::vector<std::uint32_t> monitor_sources;           // indices of sources that are sinks' monitors
  std::map<std::uint32_t, std::uint32_t> client_pids;   // client index -> process id
  struct Stream {
    std::uint32_t client = PA_INVALID_INDEX;
    std::uint32_t source = PA_INVALID_INDEX;
  };
  std::vector<Stream> streams;                          // running source outputs, in the server's order
  int error = 0;

  void fail(pa_context* c) {
    if (error == 0) error = pa_context_errno(c) != 0 ? pa_context_errno(c) : PA_ERR_UNKNOWN;
  }
};

// The listing on a connected `conn`.
std::expected<std::vector<std::uint32_t>, int> recording_pids(Connection& conn, Clock::time_point deadline) {
  RecordingStreams r;

  // The streams first: the sources and clients they name existed before them.
  auto on_output = [](pa_context* c, const pa_source_output_info* info, int eol, void* ud) {
    auto* r = static_cast<RecordingStreams*>(ud);
    if (eol < 0) return r->fail(c);
    if (eol > 0 || !info || info->corked) return;
    r->streams.push_back({info->client, info->source});
  };
  if (int e = conn.finish(pa_context_get_source_output_info_list(conn.context(), on_output, &r), deadline, nullptr))
    return std::unexpected(e);
  auto on_source = [](pa_context* c, const pa_source_info* info, int eol, void* ud) {
    auto* r = static_cast<RecordingStreams*>(ud);
    if (eol < 0) return r->fail(c);
    if (eol > 0 || !info) return;
    if (info->monitor_of_sink != PA_INVALID_INDEX) r->monitor_sources.push_back(info->index);
  };
  if (int e = conn.finish(pa_context_get_source_info_list(conn.context(), on_source, &r), deadline, nullptr))
    return std::unexpected(e);

  auto on_client = [](pa_context* c, const pa_client_info* info, int eol, void* ud) {
    auto* r = static_cast<RecordingStreams*>(ud);
    if (eol < 0) return r->fail(c);
    if (eol > 0 || !info || !info->proplist) return;
    if (auto pid = parse_pid(pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)))
      r->client_pids[info->index] = *pid;
  };
  if (int e = conn.finish(pa_context_get_client_info_list(conn.context(), on_client, &r), deadline, nullptr))
    return std::unexpected(e);

  if (r.error != 0) return std::unexpected(r.error);

  std::vector<std::uint32_t> pids;
  for (const auto& s : r.streams) {
    if (std::find(r.monitor_sources.begin(), r.monitor_sources.end(), s.source) != r.monitor_sources.end()) continue;
    auto client = r.client_pids.find(s.client);
    if (client == r.client_pids.end()) continue;
    if (std::find(pids.begin(), pids.end(), client->second) == pids.end()) pids.push_back(client->second);
  }
  return pids;
}

}  // namespace

std::optional<std::string> PulseMicrophoneConsent::read_consent_value(ConsentRoot, std::string_view) {
  return std::nullopt;
}

struct PulseMicrophoneSessions::Kept {
  std::mutex mutex;
  std::unique_ptr<Connection> conn;
};

PulseMicrophoneSessions::PulseMicrophoneSessions() : kept_(std::make_unique<Kept>()) {}
PulseMicrophoneSessions::~PulseMicrophoneSessions() = default;

std::expected<std::vector<std::uint32_t>, NativeError> PulseMicrophoneSessions::active_capture_pids() {
  std::lock_guard g(kept_->mutex);
  const auto deadline = Clock::now() + kPulseListTimeout;
  for (;;) {
    const bool fresh = !kept_->conn;
    if (fresh) {
      auto conn = std::make_unique<Connection>();
      if (int e = conn->connect(deadline, nullptr, PA_CONTEXT_NOAUTOSPAWN))
        return std::unexpected(NativeError::audio(backend_specific(e)));
      kept_->conn = std::move(conn);
    }
    auto pids = recording_pids(*kept_->conn, deadline);
    if (pids) return std::move(*pids);
    kept_->conn.reset();
    if (fresh) return std::unexpected(NativeError::audio(backend_specific(pids.error())));
  }
}

bool PulseMicrophoneConsent::platform_denies() {
  Connection conn;
  const int e = conn.connect(Clock::now() + kPulseProbeTimeout, nullptr, PA_CONTEXT_NOAUTOSPAWN);
  return e == PA_ERR_ACCESS;
}

std::string pulse_error_text(int pa_error) {
  switch (pa_error) {
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
      return std::string(kDeviceGoneText);
    case PA_ERR_NOTSUPPORTED:
      return std::string(kConfigRefusedText);
    case PA_ERR_INVALID:
      return std::string(kInvalidArgumentText);
    default:
      return backend_specific(pa_error);
  }
}

std::optional<std::string> PulseAudioDevices::default_input_name() {
  auto view = list_sources();
  if (!view) return std::nullopt;
  const SourceInfo* s = default_endpoint(*view);
  if (!s || !s->description) return std::nullopt;
  return *s->description;
}

std::expected<std::vector<std::string>, NativeError> PulseAudioDevices::input_device_names() {
  auto view = list_sources();
  if (!view) return std::unexpected(NativeError::audio(backend_specific(view.error())));
  std::vector<std::string> names;
  for (const auto& s : view->sources) {
    if (!s.monitor && s.description) names.push_back(*s.description);
  }
  return names;
}

std::expected<CaptureHandle, NativeError> PulseAudioCapture::start_microphone(std::optional<std::string> device_name,
                                                                              ChunkSender chunks) {
  return start_capture_thread(
      microphone_thread_spec(),
      [name = std::move(device_name), chunks = std::move(chunks)](StartReporter<std::monostate>& reporter,
                                                                  const StopFlag& stop) mutable {
        microphone_thread(reporter, stop, name, std::move(chunks));
      });
}

std::expected<SystemAudioCapture, NativeError> PulseAudioCapture::start_system_audio(ChunkSender chunks) {
  auto started = start_capture_thread<SystemAudioMode>(
      system_audio_thread_spec(),
      [chunks = std::move(chunks)](StartReporter<SystemAudioMode>& reporter, const StopFlag& stop) mutable {
        system_audio_thread(reporter, stop, std::move(chunks));
      });
  if (!started) return std::unexpected(std::move(started.error()));
  return SystemAudioCapture{std::move(started->handle), started->ready};
}

}  // namespace brunq::native::pulse

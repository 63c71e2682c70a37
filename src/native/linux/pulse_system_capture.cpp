// The system-audio capture: the default output's monitor recorded on a thread of its own, paced into chunks.
#include "native/linux/pulse_audio.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/variant_move_warning.h"
#include "native/capture_reopen.h"
#include "native/capture_start.h"
#include "native/linux/pulse_connection.h"
#include "native/log_targets.h"
#include "native/system_audio_pump.h"

BRUNQ_SILENCE_VARIANT_MOVE_BEGIN

namespace brunq::native::pulse {

namespace {

using namespace std::chrono_literals;

// The record stream's fragment (kCaptureFragment) in bytes: whole 20 ms chunks, handed over together.
constexpr std::size_t kSystemFragmentBytes =
    kSystemAudioChunkBytes * static_cast<std::size_t>(kCaptureFragment / kCaptureChunk);
// The system-audio loop's longest wait: longer than a fragment, so that while audio plays the loop wakes only
// for it; while nothing plays, each wait's end adds the silence due (two or three chunks).
constexpr auto kSystemPollStep = 50ms;
static_assert(kSystemPollStep > kCaptureFragment);
// How long a stop waits for the server to cork the stream.
constexpr auto kSystemStopDeadline = 1000ms;
constexpr std::string_view kNoProcessLoopbackText = "PulseAudio has no per-process loopback";
constexpr std::string_view kNoDefaultOutputText = "the sound server has no default output";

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

void log_stopped(std::string_view why) { base::log::warn(log_targets::capture_linux, "system audio stopped: {}", why); }

// Moves every queued fragment into the pump; false (with the error code) when the stream fails.
bool drain_stream(Connection& conn, pa_stream* stream, SystemAudioPump& pump, int& error) {
  for (;;) {
    const void* data = nullptr;
    std::size_t nbytes = 0;
    if (pa_stream_peek(stream, &data, &nbytes) < 0) {
      error = conn.error();
      return false;
    }
    if (nbytes == 0) return true;  // nothing queued (an empty peek is not dropped)
    pump.append(data, nbytes);     // null data: a hole, queued as silence
    if (pa_stream_drop(stream) < 0) {
      error = conn.error();
      return false;
    }
  }
}

// How a run of one record stream ended.
enum class StreamEnd : std::uint8_t {
  Stopped,       // the stop flag was set
  ReceiverGone,  // nobody takes the chunks any more
  Failed,        // the stream or the connection failed (the sink gone, the server gone)
  DefaultMoved,  // the default output is another sink now
};

// The connection and the record stream of the default output's monitor, for the life of "brunq-system-audio". A
// stream that fails is sat out as the CaptureReopener says and opened again on the default output's monitor as
// soon as there is one, on a new connection when the old one died; a change of the default output moves the
// capture to the new one. Every wait reads the stop flag at least every kPollStep.
class SystemLine final : public ReopenSteps {
 public:
  explicit SystemLine(const std::atomic<bool>* stop) : stop_(stop) {}
  ~SystemLine() override { close_stream(); }
  SystemLine(const SystemLine&) = delete;
  SystemLine& operator=(const SystemLine&) = delete;

  Connection& connection() { return *conn_; }

  // A new connection, told of the server's and the sinks' changes: 0, kStopped or an error code.
  int connect(Clock::time_point deadline) {
    close_stream();
    conn_ = std::make_unique<Connection>();
    if (int e = conn_->connect(deadline, stop_)) return e;
    conn_->subscribe(static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK),
                     &SystemLine::on_server_event, this);
    return 0;
  }

  // Opens a corked record stream on `monitor` in place of the current one: 0, kStopped or an error code.
  int open(const std::string& monitor, Clock::time_point deadline) {
    close_stream();
    const pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, kSystemAudioRate, kSystemAudioChannels};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    pa_stream* stream = pa_stream_new(conn_->context(), "System audio", &ss, &map);
    if (!stream) return conn_->error();
    guard_ = std::make_unique<StreamGuard>(stream);
    stream_ = stream;
    // Corked until the start; never moved by the server: a sink that goes away would slide the stream onto
    // another source, maybe a microphone. The capture moves itself, to the default output's monitor only.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
    if (int r = connect_record(*conn_, stream, monitor.c_str(),
                               record_buffer(static_cast<std::uint32_t>(kSystemFragmentBytes)), flags, deadline,
                               stop_)) {
      close_stream();
      return r;
    }
    monitor_ = monitor;
    ++stream_number_;
    reopener_.opened();
    return 0;
  }

  // Starts the opened stream: 0, kStopped or an error code.
  int uncork(Clock::time_point deadline) { return set_corked(*conn_, stream_, false, deadline, stop_); }

  // Records until the stop flag is set or the receiver is gone, through losses and changes of the default.
  void run(ChunkSender& chunks, const CaptureStatusSink& status) {
    for (;;) {
      int error = 0;
      std::string reason;
      switch (run_stream(chunks, error)) {
        case StreamEnd::Stopped:
        case StreamEnd::ReceiverGone:
          return;
        case StreamEnd::DefaultMoved:
          switch (reopen_monitor(/*any_monitor=*/false)) {
            case Reopened::Recording:
              continue;
            case Reopened::Stopped:
              return;
            case Reopened::Failed:
              reason = attempt_error_;
              break;
          }
          break;
        case StreamEnd::Failed:
          reason = pulse_error_text(error);
          log_stopped(reason);
          break;
      }
      // Another default output is taken at once, without news.
      if (!reopener_.sit_out_loss(*this, reason, /*at_once=*/true, status)) return;
    }
  }

 private:
  static void on_server_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* ud) {
    auto* line = static_cast<SystemLine*>(ud);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
      line->server_changed_ = true;
    } else {
      line->sinks_changed_ = true;
    }
  }

  void close_stream() {
    stream_ = nullptr;
    guard_.reset();
  }

  bool live() const { return conn_ && conn_->alive(); }

  // Runs the uncorked stream, paced by a pump of its own, until the stop flag is set, the receiver is gone, the
  // stream fails (`error` set) or the default output has moved.
  StreamEnd run_stream(ChunkSender& chunks, int& error) {
    SystemAudioPump pump(Clock::now());
    std::uint64_t appended = 0;  // the pump's frames after the last turn
    for (;;) {
      if (stop_->load()) {
        // Cork, then disconnect; only a failure is logged.
        int e = set_corked(*conn_, stream_, true, Clock::now() + kSystemStopDeadline, nullptr);
        if (e == 0 && pa_stream_disconnect(stream_) < 0) e = conn_->error();
        if (e != 0) log_stopped(pulse_error_text(e));
        return StreamEnd::Stopped;
      }
      if (!conn_->iterate(kSystemPollStep)) {
        error = PA_ERR_INTERNAL;
        return StreamEnd::Failed;
      }
      if (!live() || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
        error = conn_->error();
        return StreamEnd::Failed;
      }
      if (!drain_stream(*conn_, stream_, pump, error)) return StreamEnd::Failed;
      if (pump.frames_delivered() != appended) reopener_.heard(Clock::now());
      // The fragment's chunks go in one send, so the consumer takes them in one wake-up; each carries the time its
      // last frame was captured.
      std::vector<AudioChunk> ready = pump.turn(Clock::now());
      for (AudioChunk& c : ready) c.capture_stream = stream_number_;
      appended = pump.frames_delivered();
      if (!ready.empty() && !chunks.send_all(std::move(ready))) {
        // The receiver is gone: stop the stream, quietly.
        (void)set_corked(*conn_, stream_, true, Clock::now() + kSystemStopDeadline, nullptr);
        return StreamEnd::ReceiverGone;
      }
      if (server_changed_ && default_moved()) return StreamEnd::DefaultMoved;
    }
  }

  // Whether the default output's monitor is another source than the one recorded.
  bool default_moved() {
    server_changed_ = false;
    int wait_error = 0;
    auto monitor = default_output_monitor(*conn_, Clock::now() + kPulseListTimeout, stop_, wait_error);
    return monitor && *monitor != monitor_;
  }

  // Records the default output's monitor on a new stream, on a new connection when the old one died. With
  // `any_monitor` false, a default output whose monitor is the one just recorded is no news.
  Reopened reopen_monitor(bool any_monitor) {
    server_changed_ = false;
    sinks_changed_ = false;
    const std::string previous = monitor_;
    close_stream();
    const auto deadline = Clock::now() + kReopenAttempt;
    if (!live()) {
      if (int e = connect(deadline)) {
        conn_.reset();
        if (e == kStopped) return Reopened::Stopped;
        attempt_error_ = backend_specific(e);
        return Reopened::Failed;
      }
    }
    int wait_error = 0;
    auto monitor = default_output_monitor(*conn_, deadline, stop_, wait_error);
    if (wait_error == kStopped) return Reopened::Stopped;
    if (!monitor) {
      attempt_error_ = monitor.error();
      return Reopened::Failed;
    }
    int r = open(*monitor, deadline);
    if (r == 0) r = uncork(deadline);
    if (r != 0) {
      close_stream();
      if (r == kStopped) return Reopened::Stopped;
      attempt_error_ = pulse_error_text(r);
      return Reopened::Failed;
    }
    if (!any_monitor && *monitor == previous) return Reopened::Recording;
    base::log::info(log_targets::capture_linux, "system audio: recording the default output's monitor {}", *monitor);
    return Reopened::Recording;
  }

  Reopened reopen() override { return reopen_monitor(/*any_monitor=*/true); }
  void wait(Clock::duration longest, bool news) override {
    wait_for_change(conn_.get(), longest, *stop_, [this, news] { return news && (server_changed_ || sinks_changed_); });
  }
  bool stopping() const override { return stop_->load(); }
  std::string recorded() const override { return monitor_; }
  void recording_again(bool) override {}

  const std::atomic<bool>* stop_;
  // Declared before the stream, which is released first.
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<StreamGuard> guard_;
  pa_stream* stream_ = nullptr;
  std::string monitor_;  // the source recorded
  std::string attempt_error_;  // why the last reopening failed
  bool server_changed_ = false;
  bool sinks_changed_ = false;
  CaptureReopener reopener_{AudioSource::System};
  std::uint32_t stream_number_ = 0;  // counts the record streams opened, for the chunks' `capture_stream`
};

// The body of "brunq-system-audio": records the default output's monitor (PulseAudio has no loopback that
// leaves a process tree out), paced by the pump, until the stop flag is set or the receiver is gone. Stream,
// context and main loop are the thread's own.
void system_audio_thread(StartReporter<SystemAudioMode>& reporter, const StopFlag& stop, ChunkSender chunks,
                         bool warn_fallback, const CaptureStatusSink& status) {
  const auto deadline = Clock::now() + kPulseStartDeadline;
  const std::atomic<bool>* flag = stop.get();
  const std::string first_error(kNoProcessLoopbackText);
  if (warn_fallback) {
    base::log::warn(log_targets::capture_linux, "process loopback unavailable ({}); using the default output",
                    first_error);
  }

  // Opening failed both ways: the combined report, with the sender let go first.
  auto refused = [&](const std::string& second_error) {
    chunks.reset();
    reporter.failed(NativeError::audio(
        fmt::format("system audio: process loopback ({}), default output ({})", first_error, second_error)));
  };

  SystemLine line(flag);
  if (int e = line.connect(deadline)) {
    if (e != kStopped) refused(backend_specific(e));
    return;
  }
  int lookup = 0;
  auto monitor = default_output_monitor(line.connection(), deadline, flag, lookup);
  if (lookup == kStopped) return;
  if (!monitor) return refused(monitor.error());

  const int r = line.open(*monitor, deadline);
  if (r == kStopped) return;
  if (r != 0) return refused(pulse_error_text(r));

  // Opened but not running: a failure ends the thread without a report.
  if (int e = line.uncork(deadline)) {
    if (e != kStopped) log_stopped(pulse_error_text(e));
    return;
  }
  reporter.ready(SystemAudioMode::DefaultOutput);
  line.run(chunks, status);
}

}  // namespace

std::expected<SystemAudioCapture, NativeError> PulseAudioCapture::start_system_audio(ChunkSender chunks,
                                                                                    CaptureStatusSink status) {
  auto started = start_capture_thread<SystemAudioMode>(
      system_audio_thread_spec(),
      [chunks = std::move(chunks), warn = !loopback_warned_.exchange(true), status = std::move(status)](
          StartReporter<SystemAudioMode>& reporter, const StopFlag& stop) mutable {
        system_audio_thread(reporter, stop, std::move(chunks), warn, status);
      });
  if (!started) return std::unexpected(std::move(started.error()));
  return SystemAudioCapture{std::move(started->handle), started->ready};
}

}  // namespace brunq::native::pulse

BRUNQ_SILENCE_VARIANT_MOVE_END

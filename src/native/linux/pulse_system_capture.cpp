// The system-audio capture: the default output's monitor recorded on a thread of its own, paced into chunks.
#include "native/linux/pulse_audio.h"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "base/log.h"
#include "base/variant_move_warning.h"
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

// Moves every queued fragment into the pump; false (after the log line) when the stream fails.
bool drain_stream(Connection& conn, pa_stream* stream, SystemAudioPump& pump) {
  for (;;) {
    const void* data = nullptr;
    std::size_t nbytes = 0;
    if (pa_stream_peek(stream, &data, &nbytes) < 0) {
      log_stopped(pulse_error_text(conn.error()));
      return false;
    }
    if (nbytes == 0) return true;  // nothing queued (an empty peek is not dropped)
    pump.append(data, nbytes);     // null data: a hole, queued as silence
    if (pa_stream_drop(stream) < 0) {
      log_stopped(pulse_error_text(conn.error()));
      return false;
    }
  }
}

// Runs the uncorked stream, paced by the pump, until the stop flag is set, the receiver is gone or the stream
// fails.
void run_system_stream(Connection& conn, pa_stream* stream, const std::atomic<bool>* flag, ChunkSender& chunks) {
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
      if (e != 0) log_stopped(pulse_error_text(e));
      return;
    }
    if (!conn.iterate(kSystemPollStep)) return log_stopped(pulse_error_text(PA_ERR_INTERNAL));
    if (failed_while_running()) return log_stopped(pulse_error_text(conn.error()));
    if (!drain_stream(conn, stream, pump)) return;
    pump.fill_silence(Clock::now());
    // The fragment's chunks go in one send, so the consumer takes them in one wake-up.
    std::vector<AudioChunk> ready;
    while (auto chunk = pump.next_chunk()) ready.push_back(std::move(*chunk));
    if (!ready.empty() && !chunks.send_all(std::move(ready))) {
      // The receiver is gone: stop the stream, quietly.
      (void)set_corked(conn, stream, true, Clock::now() + kSystemStopDeadline, nullptr);
      return;
    }
  }
}

// The body of "brunq-system-audio": records the default output's monitor (PulseAudio has no loopback that
// leaves a process tree out), paced by the pump, until the stop flag is set, the receiver is gone or the
// stream fails. Stream, context and main loop are the thread's own.
void system_audio_thread(StartReporter<SystemAudioMode>& reporter, const StopFlag& stop, ChunkSender chunks,
                         bool warn_fallback) {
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

  // Corked until the start; never moved: a sink that goes away ends the capture instead of sliding it onto
  // another source, maybe a microphone.
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
  const int r = connect_record(conn, stream, monitor->c_str(),
                               record_buffer(static_cast<std::uint32_t>(kSystemFragmentBytes)), flags, deadline, flag);
  if (r == kStopped) return;
  if (r != 0) return refused(pulse_error_text(r));

  // Opened but not running: a failure ends the thread without a report.
  if (int e = set_corked(conn, stream, false, deadline, flag)) {
    if (e != kStopped) log_stopped(pulse_error_text(e));
    return;
  }
  reporter.ready(SystemAudioMode::DefaultOutput);
  run_system_stream(conn, stream, flag, chunks);
}

}  // namespace

std::expected<SystemAudioCapture, NativeError> PulseAudioCapture::start_system_audio(ChunkSender chunks) {
  auto started = start_capture_thread<SystemAudioMode>(
      system_audio_thread_spec(),
      [chunks = std::move(chunks), warn = !loopback_warned_.exchange(true)](StartReporter<SystemAudioMode>& reporter,
                                                                            const StopFlag& stop) mutable {
        system_audio_thread(reporter, stop, std::move(chunks), warn);
      });
  if (!started) return std::unexpected(std::move(started.error()));
  return SystemAudioCapture{std::move(started->handle), started->ready};
}

}  // namespace brunq::native::pulse

BRUNQ_SILENCE_VARIANT_MOVE_END

// The start protocol shared by every capture starter.
//
// The starter creates the stop flag and a one-shot start-report channel, spawns the capture thread under its
// fixed name and waits at most five seconds (monotonic clock) for the thread's report:
// - success: the starter gets a CaptureHandle (and whatever the success carries, such as the system-audio
//   mode);
// - an error report: that NativeError, unchanged; the thread ends by itself, the flag stays false;
// - nothing in time, or the thread ended without a report: the flag is set and the starter gets
//   NativeError::Audio with the capture's "... did not start within 5 s" text, at once when the thread has
//   already ended.
// A thread the system refuses to create gives NativeError::Io.
//
// A capture thread never lets an exception escape (that would end the process): the body is run inside a
// catch-all that logs the failure at warning level and ends the thread; before a report, the starter then
// fails at once as for any thread that ends without one.
#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "base/channel.h"
#include "base/log.h"
#include "base/thread_name.h"
#include "native/capture_handle.h"
#include "native/native_error.h"

namespace brunq::native {

inline constexpr std::chrono::milliseconds kCaptureStartTimeout{5000};

inline constexpr std::string_view kMicrophoneThreadName = "brunq-mic";
inline constexpr std::string_view kSystemAudioThreadName = "brunq-system-audio";
inline constexpr std::string_view kMicrophoneStartTimeoutText = "microphone did not start within 5 s";
inline constexpr std::string_view kSystemAudioStartTimeoutText = "system audio did not start within 5 s";

struct CaptureThreadSpec {
  std::string thread_name;   // the capture thread's name (cut to 15 bytes by the system)
  std::string log_target;    // where a failure of the thread body is logged
  std::string timeout_text;  // the Audio text when no report comes in time
  std::chrono::milliseconds start_timeout = kCaptureStartTimeout;
};

CaptureThreadSpec microphone_thread_spec();
CaptureThreadSpec system_audio_thread_spec();

// What a thread reports: success carrying `Ready` (std::monostate when there is nothing to tell), or the
// error that ends the start.
template <typename Ready>
using StartReport = std::expected<Ready, NativeError>;

// The thread's end of the start-report channel. Reports once; later reports are ignored, and so is a report
// into a channel whose starter has given up.
template <typename Ready>
class StartReporter {
 public:
  explicit StartReporter(base::Sender<StartReport<Ready>> sender) : sender_(std::move(sender)) {}

  void ready(Ready value = Ready{}) { send(StartReport<Ready>(std::move(value))); }
  void failed(NativeError error) { send(StartReport<Ready>(std::unexpected(std::move(error)))); }
  bool reported() const { return !sender_; }

 private:
  void send(StartReport<Ready> report) {
    if (!sender_) return;
    (void)sender_.try_send(std::move(report));
    sender_.reset();
  }
  base::Sender<StartReport<Ready>> sender_;
};

template <typename Ready>
struct StartedCapture {
  CaptureHandle handle;
  Ready ready;
};

namespace detail {
// Logs a failure that ended a capture thread's body.
void log_thread_failure(std::string_view target, std::string_view thread_name, std::string_view what);
std::error_code spawn_error_code(const std::system_error& e);
}  // namespace detail

// Runs `body(reporter, stop_flag)` on a new thread named def.thread_name and waits for its report, as told
// above. `body` is moved into the thread together with everything it owns (such as the chunk sender); when
// the spawn fails it is released before this returns.
template <typename Ready, typename Body>
std::expected<StartedCapture<Ready>, NativeError> start_capture_thread(const CaptureThreadSpec& def, Body body) {
  StopFlag stop = make_stop_flag();
  auto [report_tx, report_rx] = base::make_oneshot<StartReport<Ready>>();

  std::thread thread;
  try {
    thread = std::thread(
        [name = def.thread_name, target = def.log_target, stop, tx = std::move(report_tx),
         body = std::move(body)]() mutable {
          base::set_current_thread_name(name);
          StartReporter<Ready> reporter(std::move(tx));
          try {
            body(reporter, stop);
          } catch (const std::exception& e) {
            detail::log_thread_failure(target, name, e.what());
          } catch (...) {
            detail::log_thread_failure(target, name, "unknown exception");
          }
        });
  } catch (const std::system_error& e) {
    return std::unexpected(NativeError::io(detail::spawn_error_code(e)));
  }

  std::optional<StartReport<Ready>> report = report_rx.recv_for(def.start_timeout);
  report_rx.close();
  if (report && report->has_value()) {
    return StartedCapture<Ready>{CaptureHandle(std::move(stop), std::move(thread)), std::move(**report)};
  }
  if (report) {
    // The thread ends by itself right after reporting; the flag stays false.
    thread.detach();
    return std::unexpected(std::move(report->error()));
  }
  stop->exchange(true, std::memory_order_seq_cst);
  thread.detach();
  return std::unexpected(NativeError::audio(def.timeout_text));
}

// The same for a capture whose success carries nothing (the microphone).
template <typename Body>
std::expected<CaptureHandle, NativeError> start_capture_thread(const CaptureThreadSpec& def, Body body) {
  auto started = start_capture_thread<std::monostate>(def, std::move(body));
  if (!started) return std::unexpected(std::move(started.error()));
  return std::move(started->handle);
}

}  // namespace brunq::native

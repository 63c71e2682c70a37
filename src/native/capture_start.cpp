/*
 * Supplies the thread name, log target and timeout text for the two capture starters, and the
 * helpers that the start template calls when a thread body throws or a thread cannot be created.
 */
#include "native/capture_start.h"
#include "native/log_targets.h"

namespace brunq::native {

CaptureThreadSpec microphone_thread_spec() {
  return {std::string(kMicrophoneThreadName), std::string(log_targets::capture_microphone),
          std::string(kMicrophoneStartTimeoutText)};
}

CaptureThreadSpec system_audio_thread_spec() {
  return {std::string(kSystemAudioThreadName), std::string(log_targets::capture_linux),
          std::string(kSystemAudioStartTimeoutText)};
}

namespace detail {

// Called on the failing capture thread itself, from the handlers around its body.
void log_thread_failure(std::string_view target, std::string_view thread_name, std::string_view what) {
  base::log::warn(target, "capture: thread {} failed: {}", thread_name, what);
}

std::error_code spawn_error_code(const std::system_error& e) { return e.code(); }

}  // namespace detail
}  // namespace brunq::native

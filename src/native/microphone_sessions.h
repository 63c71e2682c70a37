// Which processes use the microphone now: the raw material of meeting-app detection.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include "native/native_error.h"

namespace brunq::native {

class MicrophoneSessions {
 public:
  virtual ~MicrophoneSessions() = default;

  // The ids of the processes holding an active capture stream on any active input device, each once, in
  // the order the audio system lists the streams. Blocks on the audio system. Any failure of the audio
  // system gives Audio with its text; there is no partial result.
  virtual std::expected<std::vector<std::uint32_t>, NativeError> active_capture_pids() = 0;

  // Makes sure a watch on the capture streams runs: from then on `changed` is called (on a thread of the
  // watch's own) whenever a capture stream may have started, ended or been paused, and once more when the
  // watch itself ends (the audio system went away). Answers whether a watch runs now; while one runs, a
  // further call changes nothing and answers at once. Blocks on the audio system to start one. The default:
  // no watch, so callers keep listing on a period of their own.
  virtual bool watch(std::function<void()> changed) {
    (void)changed;
    return false;
  }
};

}  // namespace brunq::native

// Which processes use the microphone now: the raw material of meeting-app detection.
#pragma once

#include <cstdint>
#include <expected>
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
};

}  // namespace brunq::native

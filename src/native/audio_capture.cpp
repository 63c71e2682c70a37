/*
 * Maps each system audio mode to its interface name; a value outside the enum reads as
 * default_output.
 */
#include "native/audio_capture.h"

namespace brunq::native {

std::string_view system_audio_mode_name(SystemAudioMode mode) {
  switch (mode) {
    case SystemAudioMode::AllButBrunq:
      return "all_but_brunq";
    case SystemAudioMode::DefaultOutput:
      return "default_output";
  }
  return "default_output";
}

}  // namespace brunq::native

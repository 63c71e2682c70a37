#include "native/linux/linux_platform.h"

#include <memory>

#include "native/linux/pulse_audio.h"

namespace brunq::native {

Platform linux_platform() {
  Platform p;
  p.audio_capture = std::make_shared<pulse::PulseAudioCapture>();
  p.audio_devices = std::make_shared<pulse::PulseAudioDevices>();
  return p;
}

}  // namespace brunq::native

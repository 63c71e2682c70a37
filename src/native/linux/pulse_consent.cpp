// Microphone consent: no consent store here; the probe asks whether the sound server refuses this program.
#include "native/linux/pulse_audio.h"
#include "native/linux/pulse_connection.h"

namespace brunq::native::pulse {

std::optional<std::string> PulseMicrophoneConsent::read_consent_value(ConsentRoot, std::string_view) {
  return std::nullopt;
}

bool PulseMicrophoneConsent::platform_denies() {
  Connection conn;
  const int e = conn.connect(Clock::now() + kPulseProbeTimeout, nullptr, PA_CONTEXT_NOAUTOSPAWN);
  return e == PA_ERR_ACCESS;
}

}  // namespace brunq::native::pulse

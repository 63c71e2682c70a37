/*
 * Fills a Platform with one shared back end per facility, choosing the screen capture once, from
 * the session found at the call.
 */
#include "native/linux/linux_platform.h"

#include <memory>

#include "base/desktop_session.h"
#include "native/linux/atspi_accessibility.h"
#include "native/linux/ffmpeg_m4a_encoder.h"
#include "native/linux/portal_screen_capture.h"
#include "native/linux/pulse_audio.h"
#include "native/linux/linux_desktop_windows.h"
#include "native/linux/x11_screen_capture.h"

namespace brunq::native {

// Each call makes new objects, so a remembered screenshot refusal is shared only among copies of
// the same returned Platform.
Platform linux_platform() {
  Platform p;
  p.audio_capture = std::make_shared<pulse::PulseAudioCapture>();
  p.audio_devices = std::make_shared<pulse::PulseAudioDevices>();
  // Keeps its sound-server connection between listings, while the device listing connects anew
  // each time.
  p.microphone_sessions = std::make_shared<pulse::PulseMicrophoneSessions>();
  p.desktop_windows = std::make_shared<LinuxDesktopWindows>();
  // On Wayland only the compositor sees every window, and XWayland's X server is rootless: the portal asks it.
  if (base::desktop_session().wayland())
    p.screen_capture = std::make_shared<PortalScreenCapture>();
  else
    p.screen_capture = std::make_shared<X11ScreenCapture>();
  p.accessibility = std::make_shared<atspi::AtspiAccessibility>();
  p.m4a_encoder = std::make_shared<FfmpegM4aEncoder>();
  // Only an access error from the sound server counts as a denial here.
  p.microphone_consent = std::make_shared<pulse::PulseMicrophoneConsent>();
  return p;
}

}  // namespace brunq::native

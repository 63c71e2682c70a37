// The PulseAudio back ends of the input devices, the microphone capture and the system-audio capture (PipeWire's
// pulse server speaks the same protocol).
//
// A capture endpoint is a source that is not a sink's monitor; its name is the source's description and the
// order is the server's. The default input is the server's default source, none when it is missing or a
// monitor (recording a monitor as the microphone would record the computer's sound twice). Every wait on the
// server is bounded: a listing gives up after kPulseListTimeout, a capture start after kPulseStartDeadline,
// inside the start protocol's 5 s.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/audio_capture.h"
#include "native/audio_devices.h"
#include "native/microphone_consent.h"
#include "native/microphone_sessions.h"

namespace brunq::native::pulse {

inline constexpr std::chrono::milliseconds kPulseListTimeout{3000};
inline constexpr std::chrono::milliseconds kPulseStartDeadline{4000};
// Each capture reads the server in fragments of kCaptureFragment and hands what one fragment holds to the
// capture channel back to back, in chunks of at most kCaptureChunk: the consumer wakes once per fragment and
// still meters and clocks every 20 ms.
inline constexpr std::chrono::milliseconds kCaptureFragment{40};
inline constexpr std::chrono::milliseconds kCaptureChunk{20};

class PulseAudioDevices final : public AudioDevices {
 public:
  std::optional<std::string> default_input_name() override;
  std::expected<std::vector<std::string>, NativeError> input_device_names() override;
};

class PulseAudioCapture final : public AudioCapture {
 public:
  // Records the source on a stream of kCaptureFragment fragments. Sources delivering s16le, s32le or float32le
  // are read as they are; every other format is asked as float32le, which the server converts to. The stream
  // never lets the server move it: a source that goes away (or a server that does) fails it with one warning
  // "microphone stream error: {}" and the capture opens a new one itself once it can (on the named source when it
  // returns; without a name on the default input, at once when there is another); a capture of the default
  // input moves to the new default when the default changes. Losses are sat out as native::CaptureReopener says
  // (a device that fails again right after each open is left alone longer each time).
  std::expected<CaptureHandle, NativeError> start_microphone(std::optional<std::string> device_name,
                                                             ChunkSender chunks,
                                                             CaptureStatusSink status = {}) override;
  // Records the monitor of the server's default sink as 48000 Hz stereo float, paced and cut into 20 ms chunks
  // by a SystemAudioPump. PulseAudio has no loopback that leaves this program's process tree out, so the first
  // start of this capture back end warns once and the mode is always DefaultOutput: Brunq's own sounds are
  // captured too. The stream never lets the server move it (onto a source that may be a microphone): a sink that
  // goes away fails it with "system audio stopped: {}", and the capture records the default sink's monitor again
  // once there is one (as native::CaptureReopener says); it moves to the new default sink's monitor when the
  // default sink changes. What a stalled server hands over on its return for time the pump already filled with
  // silence goes on with its capture times; the recorder leaves out what stands for time already given.
  std::expected<SystemAudioCapture, NativeError> start_system_audio(ChunkSender chunks,
                                                                   CaptureStatusSink status = {}) override;

 private:
  // Set once the missing process loopback was logged: it never changes within a run.
  std::atomic<bool> loopback_warned_{false};
};

// The processes recording a capture endpoint: the server's source outputs that are not corked and record a
// source that is not a monitor, each process (its client's "application.process.id") once, first seen first.
// Streams whose client names no process, or process 0, are left out. Any failure with the server, or no answer
// within kPulseListTimeout, fails the whole scan.
// One connection is kept from listing to listing (a new one costs the client a shared-memory pool each time);
// a kept connection that fails is dropped and the listing is made once more on a new one, within the same time.
// The watch is a second connection subscribed to the server's source-output events, served by a thread
// ("brunq-mic-watch") that sleeps in the connection's poll until an event comes.
class PulseMicrophoneSessions final : public MicrophoneSessions {
 public:
  PulseMicrophoneSessions();
  ~PulseMicrophoneSessions() override;
  std::expected<std::vector<std::uint32_t>, NativeError> active_capture_pids() override;
  bool watch(std::function<void()> changed) override;

 private:
  struct Kept;
  std::unique_ptr<Kept> kept_;
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

// No consent store exists here; the sound server is the one place that can refuse this program the
// microphone. The probe connects once (never starting a server) and counts only an explicit refusal
// (PA_ERR_ACCESS, "Access denied"): no server, no answer within kPulseProbeTimeout or any other failure is
// no refusal.
inline constexpr std::chrono::milliseconds kPulseProbeTimeout{1000};

class PulseMicrophoneConsent final : public MicrophoneConsent {
 public:
  std::optional<std::string> read_consent_value(ConsentRoot root, std::string_view subkey) override;
  bool platform_denies() override;
};

// The text of a PulseAudio error code as the capture reports it: a vanished device, a refused sample format and
// an invalid argument have fixed texts; anything else is "A backend-specific error has occurred: " and
// libpulse's own text.
std::string pulse_error_text(int pa_error);

}  // namespace brunq::native::pulse
